#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace corvath::format {

// Byte count of a size text such as "10MB", "1.5 gb" or "10MiB": a number
// (digits, "." and "," as thousands separators) and a unit among b, k(b),
// ki(b), m(b), mi(b), ... e(b), ei(b) in any case, 1000- or 1024-based.
// Read alike for the log file's max_size and the engine's max_output.
errors::Result<uint64_t> ParseSize(std::string_view text);

}  // namespace corvath::format
