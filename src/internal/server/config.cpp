/*
 * Loads the shared configuration and then sets up logging from it; SetUp calls the two in that
 * order. They treat failure differently: an unreadable or malformed file is logged and start-up
 * goes on, while a bad log size is returned and ends it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "internal/exporter/config.h"
#include "internal/server/server.h"
#include "pkg/logger/filerotator.h"
#include "pkg/logger/logger.h"
#include "pkg/format/size.h"
#include "pkg/logger/setup.h"

namespace corvath::server {

errors::Result<> Server::loadConfig() {
  const std::string& path = Options.ConfigPath;
  auto text = exporter::ReadConfigFile(path);
  if (!text) {
    Log.Error(fmt::format("Failed to read config file: {}", text.error().Text()));
    Log.Info("Use default config");
    return {};
  }
  if (auto decoded = exporter::DecodeConfig(*text, CommonConfig); !decoded) {
    Log.Error(fmt::format("Failed to parse config file: {}", decoded.error().Text()));
    Log.Info("Use default config");
    return {};
  }
  Log.Info(fmt::format("Loaded config file from: {}", path));
  Log.Info("CommonConfig file loaded");
  return {};
}

errors::Result<> Server::setupLog() {
  const logger::Config& cfg = CommonConfig.Logging;
  auto size = format::ParseSize(cfg.MaxSize);
  // Returns before the rotator is made and before Init touches Log.
  if (!size) {
    Log.Error(fmt::format("Parsing log size failed: {}", size.error().Text()));
    return errors::Fail(size.error());
  }
  // Sizes beyond the signed range mean "no size limit", not a negative one.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The minimum is taken while the value is still unsigned: 2^63 becomes 2^63 - 1, where a plain
  // cast would turn it negative.
  auto maxSize = static_cast<int64_t>(std::min(*size, kMax));
  auto rotator = std::make_shared<logger::FileRotator>(cfg.LogPath, maxSize, cfg.MaxAge);
  logger::Init(Log, rotator, cfg.Level);
  return {};
}

}  // namespace corvath::server
