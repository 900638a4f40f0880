#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/system/parser.h"
#include "pkg/errors/errors.h"

// The engine's versions as its REST service (libpod API) reports them: the
// same JSON as the tool's "system info".
namespace corvath::metrics::system {


errors::Result<Status> ReadRestInfo(std::string_view answer);

}  // namespace corvath::metrics::system
