#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/network/parser.h"
#include "pkg/errors/errors.h"

// Networks as the engine's REST service (libpod API) lists them. Its JSON is
// the tool's, but an answer that is not JSON is an error, never a text table.
namespace corvath::metrics::network {


errors::Result<Status> ReadRestListing(std::string_view answer);

}  // namespace corvath::metrics::network
