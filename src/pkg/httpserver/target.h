#pragma once

#include <string_view>

#include "pkg/httpserver/httpserver.h"

namespace corvath::httpserver {

// Splits a request target into its decoded path and raw query. Absolute
// targets ("http://host/path") are reduced to their path. False when the
// target is neither, or its path holds a bad percent-escape.
bool SplitTarget(std::string_view target, Request& req);

}  // namespace corvath::httpserver
