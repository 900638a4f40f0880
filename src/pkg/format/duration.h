#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace corvath::format {

// Duration text: an optional sign, then one or more decimal numbers (with an
// optional fraction) each followed by a unit among ns, us (or µs), ms, s, m
// and h, summed ("1h30m", "250ms", "1m2.5s"); a lone "0" is zero.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The same text form back: "1s", "1m0s", "1h30m0s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace corvath::format
