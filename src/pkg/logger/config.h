#pragma once

#include <chrono>
#include <string>

namespace corvath::logger {

// The "log" section of the configuration file.
struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/exporter.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

}  // namespace corvath::logger
