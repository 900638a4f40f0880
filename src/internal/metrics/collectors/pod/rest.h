#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/pod/parser.h"
#include "pkg/errors/errors.h"

// Pods as the engine's REST service (libpod API) describes them. Its JSON is
// the tool's, but an answer that is not JSON is an error, never a text table.
namespace corvath::metrics::pod {


errors::Result<Status> ReadRestListing(std::string_view answer);  // with a parser of its own
errors::Result<Status> ReadRestListing(core::JSONParser& parser, std::string_view answer);
// Infra container, container count and creation time from one inspection.
errors::Result<> ReadRestInspection(core::JSONParser& parser, std::string_view answer, Pod& pod);

}  // namespace corvath::metrics::pod
