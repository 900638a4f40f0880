/*
 * Reads a REST answer with the JSON reader alone and adds to any error which listing it came from.
 */
#include "internal/metrics/collectors/network/rest.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {

errors::Result<Status> ReadRestListing(std::string_view answer) {
  auto status = defaultParser().ReadJSONListing(answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse network listing"));
  return status;
}

}  // namespace corvath::metrics::network
