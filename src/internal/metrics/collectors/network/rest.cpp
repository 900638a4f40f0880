#include "internal/metrics/collectors/network/rest.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/rest_path.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {

std::string RestListingTarget() { return fmt::format("{}/networks/json", core::kLibpodBase); }

errors::Result<Status> ReadRestListing(std::string_view answer) {
  core::JSONParser json;
  if (auto items = core::DecodeObjectArray(json, answer); !items) {
    return errors::Fail(errors::Wrap(items.error(), "failed to parse network listing"));
  }
  return defaultParser().Parse(answer);
}

}  // namespace corvath::metrics::network
