// Placeholder until the rate-limit handler lands.
#include "internal/server/ratelimit_middlware.h"

namespace corvath::server {
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter>) {
  return [](Request&) {};
}
}  // namespace corvath::server
