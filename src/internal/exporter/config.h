#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/config.h"

namespace corvath::exporter {

// The common configuration: logging, listen address and port, metrics path.
struct Config {
  logger::Config Logging;
  std::string Address = "127.0.0.1";
  int64_t Port = 8080;
  std::string MetricsPath = "/metrics";
  // Optional engine tool for every collector; empty keeps their defaults.
  std::string PodmanPath;
};

// The built-in defaults, copied into every new Server.
inline const Config kDefaultConfig{};

// Gives the help flag its short letter and registers --config.
void InitFlags();
// Value of --config after the command line has been parsed.
const std::string& ConfigPath();

// Decodes the first YAML document of the file named by --config into
// record; a missing file is logged and leaves record as it is.
errors::Result<> Unpack(config::Settings& record);

}  // namespace corvath::exporter
