/*
 * Chooses where the service log goes, standard error or a file, and attaches that writer to the
 * logger the server was built with.
 */
#include <fmt/format.h>

#include <memory>

#include "internal/server/server.h"
#include "pkg/logger/filerotator.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/setup.h"

namespace corvath::server {

errors::Result<> Server::setupLog() {
  const logger::Config& cfg = CommonConfig.logging;
  // Tested before any writer is made, so a bad log setting ends set-up with the logger still in
  // the form the caller gave it.
  if (const auto& failed = CommonConfig.failedLog) {
    Log.Error(fmt::format("Parsing log size failed: {}", failed->Text()));
    return errors::Fail(*failed);
  }
  // Standard error keeps the file's line form, for a journal to collect.
  std::shared_ptr<logger::Writer> out;
  if (cfg.LogPath == kLogToStderr) {
    out = std::make_shared<logger::FdWriter>(2);
  } else {
    out = std::make_shared<logger::FileRotator>(cfg.LogPath, CommonConfig.logMaxSize, cfg.MaxAge);
  }
  logger::Init(Log, std::move(out), cfg.Level);
  return {};
}

}  // namespace corvath::server
