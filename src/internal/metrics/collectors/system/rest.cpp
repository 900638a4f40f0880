#include "internal/metrics/collectors/system/rest.h"

#include <fmt/format.h>

#include "pkg/restclient/path.h"

namespace corvath::metrics::system {

std::string RestInfoTarget() { return fmt::format("{}/info", restclient::kLibpodBase); }

errors::Result<Status> ReadRestInfo(std::string_view answer) { return defaultParser().Parse(answer); }

}  // namespace corvath::metrics::system
