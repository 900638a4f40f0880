#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvath::logger {
class Logger;
}

namespace corvath::config {

// The engine-scrape settings; carried, consulted by no scrape.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The command line, every flag at its default until given.
struct Options {
  std::string ScrapeUri;
  bool Insecure = false;
  std::string ConfigPath = "/etc/mireval/corvath.yaml";
  std::chrono::nanoseconds RateLimitInterval = std::chrono::seconds(1);
  int64_t RateLimitSize = 100;
  bool UseRateLimit = false;
  // Where to listen, above the configuration file's listen, address and
  // port; repeatable. Empty: the file's.
  std::vector<std::string> ListenAddresses;
  // Above the file's log.log_path: a path, or "stderr". Empty: the file's.
  std::string LogPath;
  // Print the version line and end.
  bool ShowVersion = false;
  // Check the configuration file and end: CheckConfigPath, or ConfigPath
  // when that is empty.
  bool CheckConfig = false;
  std::string CheckConfigPath;
};

// What parsing decided: go on with options, or end the process with status
// after writing message to standard error.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
  std::string message;
  Options options;
};

// Parses args (the arguments after the program name). The program's name in
// messages and help is the base name of argv0. --help and its variants end
// with status 0 and the listing; a malformed command line with status 1 and
// "<app>: error: <what>, try --help".
ParseOutcome Parse(const char* argv0, const std::vector<std::string>& args);

// Parse over main's arguments.
ParseOutcome ParseCommandLine(int argc, char** argv);

// Checks options.ScrapeUri (an invalid one is logged and reset to the empty
// default) and warns about options.Insecure.
void CheckScrapeOptions(Options& options, logger::Logger& log);

}  // namespace corvath::config
