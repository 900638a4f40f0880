// Placeholder until the URI check lands.
#include "pkg/utils/http.h"

namespace corvath::utils {
errors::Result<> ValidateURI(std::string_view) { return {}; }
}  // namespace corvath::utils
