#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/engines/start.h"
#include "internal/server/server.h"
#include "internal/settings/file.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::settings {

// The start-up steps that stop on a key whose check failed, in the order
// they run: making the engine, setting up the log, setting up serving,
// choosing where to listen.
enum class Step { Engine, Logging, Serving, Listen };

// A key whose value failed its check.
struct Failure {
  Step step;
  std::string key;  // as the file names it: "engine.mode", "engines[1].name"
  errors::Error error;
};

// The configuration file as the service runs with it: every key typed and
// checked. A key whose check failed leaves its default in place and is
// listed in failures, in the order start-up meets them; start-up stops at
// the first of each step when it reaches that step.
struct Settings {
  metrics::EngineSetup engines;
  server::Settings server;
  // corvath's own metrics (build, process, engine work) beside the engine's.
  bool exporterMetrics = false;
  std::vector<Failure> failures;

  // The first failure of step; none when every key of it passed.
  std::optional<errors::Error> FirstFailure(Step step) const;
};

// Read at start-up whatever --config says: it must be there and be YAML.
inline constexpr char kFixedConfigPath[] = "/etc/mireval/corvath.yaml";

// Reads path and decodes it as YAML into an empty record: an empty file, a
// null document or a mapping pass; a list, a scalar or a syntax error fail,
// as does a file that cannot be read. Start-up logs a failure of the fixed
// file as "Error loading config file: <error>" and ends.
errors::Result<> LoadConfigFromFile(const std::string& path);

// "invalid KEY \"VALUE\": WHY", the text of every check that names a value.
errors::Error Invalid(std::string_view key, std::string_view value, std::string_view why);

// The settings the record of a decoded file describes.
Settings Check(const Config& written);

// Reads the file at path as the service does at start-up, logging on log
// what it did ("Loaded config file from: PATH", or why it fell back to the
// defaults). A file that cannot be read or decoded leaves the defaults, or
// every key that was of the right type.
Settings Load(const std::string& path, logger::Logger& log);

// The file at path as the service would read it: its settings, and every
// problem the service would meet with it, in the order of the file where
// they have a line: keys no reader knows, values of the wrong type, checks
// that would stop start-up. No problems: the file is fine.
struct Review {
  Settings settings;
  std::vector<Problem> problems;
};
Review ReviewFile(const std::string& path);

}  // namespace corvath::settings
