#pragma once

#include <chrono>
#include <cstdint>

namespace corvath::server {

// Values of the rate-limit flags after the command line has been parsed.
std::chrono::nanoseconds RateLimitInterval();
int64_t RateLimitSize();
bool UseRateLimit();

}  // namespace corvath::server
