// Placeholder until the configuration and logging set-up land.
#include "internal/server/flags.h"
#include "internal/server/server.h"

namespace corvath::server {
void InitFlags() {}
std::chrono::nanoseconds RateLimitInterval() { return std::chrono::seconds(1); }
int64_t RateLimitSize() { return 100; }
bool UseRateLimit() { return false; }
errors::Result<> Server::loadConfig() { return {}; }
errors::Result<> Server::setupLog() { return {}; }
}  // namespace corvath::server
