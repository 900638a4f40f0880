#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace corvath::utils {

// Succeeds for an absolute URI whose scheme is http or https (any case).
errors::Result<> ValidateURI(std::string_view uri);

}  // namespace corvath::utils
