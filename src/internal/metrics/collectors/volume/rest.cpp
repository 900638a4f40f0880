#include "internal/metrics/collectors/volume/rest.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/rest_path.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {

std::string RestListingTarget() { return fmt::format("{}/volumes/json", core::kLibpodBase); }

errors::Result<Status> ReadRestListing(std::string_view answer) {
  core::JSONParser json;
  if (auto items = core::DecodeObjectArray(json, answer); !items) {
    return errors::Fail(errors::Wrap(items.error(), "failed to parse volume listing"));
  }
  return defaultParser().Parse(answer);
}

}  // namespace corvath::metrics::volume
