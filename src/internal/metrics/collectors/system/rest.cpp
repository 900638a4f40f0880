/*
 * Names the REST target for the engine's versions and reads its answer with the parser the tool's
 * output uses.
 */
#include "internal/metrics/collectors/system/rest.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/rest_path.h"

namespace corvath::metrics::system {

std::string RestInfoTarget() { return fmt::format("{}/info", core::kLibpodBase); }

errors::Result<Status> ReadRestInfo(std::string_view answer) { return defaultParser().Parse(answer); }

}  // namespace corvath::metrics::system
