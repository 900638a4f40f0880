// Placeholder until the limiter lands.
#include "pkg/ratelimit/ratelimit.h"

namespace corvath::ratelimit {
class RateLimiter {};
const errors::Error& ErrLimitNotPositive() { static const auto e = errors::Error::New("limit must be greater than zero"); return e; }
const errors::Error& ErrInvalidLimit() { static const auto e = errors::Error::New("invalid limit"); return e; }
const errors::Error& ErrRateLimited() { static const auto e = errors::Error::New("rate limited"); return e; }
errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds, int64_t) {
  return std::make_shared<RateLimiter>();
}
}  // namespace corvath::ratelimit
