#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "internal/server/flags.h"
#include "internal/server/server.h"
#include "pkg/logger/filerotator.h"
#include "pkg/logger/logger.h"
#include "pkg/format/size.h"
#include "pkg/logger/setup.h"

namespace corvath::server {
namespace {
std::chrono::nanoseconds g_rateLimitInterval{std::chrono::seconds(1)};
int64_t g_rateLimitSize = 100;
bool g_useRateLimit = false;
}  // namespace

void InitFlags() {
  g_rateLimitInterval = std::chrono::seconds(1);
  g_rateLimitSize = 100;
  g_useRateLimit = false;
  config::AddDurationFlag("rate_limit_interval", "rate limit interval", &g_rateLimitInterval);
  config::AddIntFlag("rate_limit_size", "rate limit size", &g_rateLimitSize);
  config::AddBoolFlag("use_ratelimit", "use rate limit", &g_useRateLimit);
}

std::chrono::nanoseconds RateLimitInterval() { return g_rateLimitInterval; }
int64_t RateLimitSize() { return g_rateLimitSize; }
bool UseRateLimit() { return g_useRateLimit; }

errors::Result<> Server::loadConfig() {
  auto& log = logger::StandardLogger();
  const std::string& path = exporter::ConfigPath();
  auto text = exporter::ReadConfigFile(path);
  if (!text) {
    log.Error(fmt::format("Failed to read config file: {}", text.error().Text()));
    log.Info("Use default config");
    return {};
  }
  if (auto decoded = exporter::DecodeConfig(*text, CommonConfig); !decoded) {
    log.Error(fmt::format("Failed to parse config file: {}", decoded.error().Text()));
    log.Info("Use default config");
    return {};
  }
  log.Info(fmt::format("Loaded config file from: {}", path));
  log.Info("CommonConfig file loaded");
  return {};
}

errors::Result<> Server::setupLog() {
  const logger::Config& cfg = CommonConfig.Logging;
  auto size = format::ParseSize(cfg.MaxSize);
  if (!size) {
    logger::StandardLogger().Error(fmt::format("Parsing log size failed: {}", size.error().Text()));
    return errors::Fail(size.error());
  }
  // Sizes beyond the signed range mean "no size limit", not a negative one.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto maxSize = static_cast<int64_t>(std::min(*size, kMax));
  auto rotator = std::make_shared<logger::FileRotator>(cfg.LogPath, maxSize, cfg.MaxAge);
  logger::Init(rotator, cfg.Level);
  return {};
}

}  // namespace corvath::server
