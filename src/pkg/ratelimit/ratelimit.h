#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/errors/errors.h"

namespace corvath::ratelimit {

const errors::Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const errors::Error& ErrInvalidLimit();      // "invalid limit"
const errors::Error& ErrRateLimited();       // "rate limited"

// Token bucket: starts full, gains one token per interval up to its size.
class RateLimiter;

// Fails with ErrLimitNotPositive when size <= 0 (checked first), with
// ErrInvalidLimit when interval <= 0.
errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, int64_t size);

}  // namespace corvath::ratelimit
