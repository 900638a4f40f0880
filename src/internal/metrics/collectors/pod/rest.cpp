/*
 * Reads pod listings and inspections from REST answers; listing errors get a context added,
 * inspection errors pass through as they are.
 */
#include "internal/metrics/collectors/pod/rest.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {

// Builds a new parser per call; the overload below lets a caller reuse one.
errors::Result<Status> ReadRestListing(std::string_view answer) {
  core::JSONParser parser;
  return ReadRestListing(parser, answer);
}

errors::Result<Status> ReadRestListing(core::JSONParser& parser, std::string_view answer) {
  auto status = defaultParser().ReadJSONListing(parser, answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse pod listing"));
  return status;
}

errors::Result<> ReadRestInspection(core::JSONParser& parser, std::string_view answer, Pod& pod) {
  return parseInspectOutput(parser, answer, pod);
}

}  // namespace corvath::metrics::pod
