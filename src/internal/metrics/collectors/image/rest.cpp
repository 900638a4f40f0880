#include "internal/metrics/collectors/image/rest.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {

errors::Result<Status> ReadRestListing(std::string_view answer) {
  // Only read after it is made, so one parser serves every thread.
  static const std::unique_ptr<Parser> parser = NewParser();
  auto status = parser->ReadJSONListing(answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse image listing"));
  return status;
}

}  // namespace corvath::metrics::image
