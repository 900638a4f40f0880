#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/image/parser.h"
#include "pkg/errors/errors.h"

// Images as the engine's REST service (libpod API) lists them. Its JSON is
// the tool's, but an answer that is not JSON is an error, never a text table.
namespace corvath::metrics::image {


errors::Result<Status> ReadRestListing(std::string_view answer);

}  // namespace corvath::metrics::image
