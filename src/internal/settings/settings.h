#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/engine/engine.h"
#include "internal/metrics/engines/engines.h"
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

// What the engine collectors are made from.
struct Engines {
  // The one engine; with several, what each engine starts from.
  metrics::EngineSettings engine;
  metrics::container::Options containerOptions;
  // Several engines read side by side; absent: the one engine.
  std::optional<std::vector<metrics::EngineEntry>> listed;
  bool discover = false;

  bool Several() const { return listed.has_value() || discover; }
};

// The configuration file as the service runs with it: every key typed and
// checked. A key whose check failed leaves its default in place and is
// listed in failures, in the order start-up meets them; start-up stops at
// the first of each step when it reaches that step.
struct Settings {
  Engines engines;
  server::Settings server;
  // corvath's own metrics (build, process, engine work) beside the engine's.
  bool exporterMetrics = false;
  std::vector<Failure> failures;
  // The record as written, for the engine's start-up until it takes the
  // typed settings above.
  exporter::Config written;

  // The first failure of step; none when every key of it passed.
  std::optional<errors::Error> FirstFailure(Step step) const;
};

// "invalid KEY \"VALUE\": WHY", the text of every check that names a value.
errors::Error Invalid(std::string_view key, std::string_view value, std::string_view why);

// The settings the record of a decoded file describes.
Settings Check(const exporter::Config& written);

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
