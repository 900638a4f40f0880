#pragma once

#include <memory>

#include "internal/server/server.h"
#include "pkg/logger/logger.h"
#include "pkg/ratelimit/ratelimit.h"

namespace corvath::server {

// The handler of the metrics route's chain that refuses a request with 429
// "rate limited" when the limiter has no token. Logs its two set-up lines
// on log.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, logger::Logger& log);

}  // namespace corvath::server
