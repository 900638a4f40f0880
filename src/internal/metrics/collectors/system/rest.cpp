/*
 * Hands the REST answer to defaultParser, whose errors pass through unchanged.
 */
#include "internal/metrics/collectors/system/rest.h"

namespace corvath::metrics::system {

errors::Result<Status> ReadRestInfo(std::string_view answer) { return defaultParser().Parse(answer); }

}  // namespace corvath::metrics::system
