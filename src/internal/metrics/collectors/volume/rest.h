#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/volume/parser.h"
#include "pkg/errors/errors.h"

// Volumes as the engine's REST service (libpod API) lists them. Its JSON is
// the tool's, but an answer that is not JSON is an error, never a text table.
namespace corvath::metrics::volume {


errors::Result<Status> ReadRestListing(std::string_view answer);

}  // namespace corvath::metrics::volume
