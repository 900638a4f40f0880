/*
 * Builds a chain handler that takes one token per request: with a token it leaves Error unset and
 * the chain goes on, without one it sets Error, which ends the chain.
 */
#include "internal/server/ratelimit_middlware.h"

#include <fmt/format.h>

#include "pkg/format/duration.h"
#include "pkg/logger/logger.h"

namespace corvath::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, logger::Logger& log) {
  log.Info("ratelimit middleware init");
  log.Debug(fmt::format("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                        format::FormatDuration(limiter->Interval()), limiter->Size()));
  return [limiter = std::move(limiter)](Request& req) {
    auto token = limiter->Get();
    if (token.has_value()) return;
    // Set before Fail, which takes the response body from Error.
    req.Error = token.error();
    req.Fail(429);
  };
}

}  // namespace corvath::server
