#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace corvath::utils {

// Succeeds for an absolute URI whose scheme is http or https (any case).
// A text that is neither an absolute URI nor an absolute path fails with
// "invalid URI format: ..."; any other scheme (empty for a bare path) with
// "unsupported scheme: <scheme>".
errors::Result<> ValidateURI(std::string_view uri);

}  // namespace corvath::utils
