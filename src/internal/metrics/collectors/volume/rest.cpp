/*
 * Reads a volume listing through ReadJSONListing, not Parse, and wraps a failure with the context
 * of the listing.
 */
#include "internal/metrics/collectors/volume/rest.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {

errors::Result<Status> ReadRestListing(std::string_view answer) {
  auto status = defaultParser().ReadJSONListing(answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse volume listing"));
  return status;
}

}  // namespace corvath::metrics::volume
