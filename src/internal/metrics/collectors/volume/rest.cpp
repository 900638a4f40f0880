/*
 * Names the REST target for volumes and reads its answer as JSON only.
 */
#include "internal/metrics/collectors/volume/rest.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/rest_path.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {

std::string RestListingTarget() { return fmt::format("{}/volumes/json", core::kLibpodBase); }

errors::Result<Status> ReadRestListing(std::string_view answer) {
  // ReadJSONListing rather than Parse, which would fall back to the text table.
  auto status = defaultParser().ReadJSONListing(answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse volume listing"));
  return status;
}

}  // namespace corvath::metrics::volume
