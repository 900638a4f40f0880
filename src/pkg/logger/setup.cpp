/*
 * Configures a logger in place: output, line form and caller reporting first, then the minimum
 * level.
 */
#include "pkg/logger/setup.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "pkg/logger/formatter.h"

namespace corvath::logger {

void InitDefaultLog(Logger& log) {
  // The null output leaves the writer and caller reporting untouched, so only the level changes
  // here.
  Init(log, nullptr, "info");
  log.SetFormatter(std::make_shared<TextFormatter>(true));
}

void Init(Logger& log, std::shared_ptr<Writer> output, std::string_view levelText) {
  if (output) {
    log.SetReportCaller(true);
    log.SetFormatter(std::make_shared<formatter::Formatter>());
    log.SetOutput(std::move(output));
  }
  std::string level(levelText);
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (level == "debug") {
    log.SetLevel(Level::Debug);
  } else if (level == "info") {
    log.SetLevel(Level::Info);
  } else if (level == "warn") {
    log.SetLevel(Level::Warning);
  } else {
    // Set before the two warnings so they pass the level check; "warning" spelled out lands here
    // too.
    log.SetLevel(Level::Warning);
    log.Warn(fmt::format("unknown log level: {}, use default level: warn", level));
    log.Warn("support level is [debug,info,warn]");
  }
}

void LogOutput(Logger& log, std::string_view text, std::source_location loc) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Subject to the minimum level, unlike the copy on standard output.
  log.Log(Level::Info, text, {}, loc);
}

}  // namespace corvath::logger
