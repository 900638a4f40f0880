#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <optional>
#include <utility>

#include "pkg/logger/config.h"
#include "pkg/errors/errors.h"

namespace corvath::settings {

// ---- the file as written ----------------------------------------------

// The engine: keys as written; checked in check.cpp.
// Empty: the key is absent.
struct EngineConfig {
  std::string Mode;       // sequential (the default) or fast
  std::string InfoTTL;    // duration text, default 0s
  std::string MaxOutput;  // size text, default 64MiB
  std::string Socket;     // the engine's REST service: a path or unix:///path
  std::string Nice;       // niceness of the tool's commands, 0 (the default) to 19
  bool Watch = false;         // keep the engine's state from its event stream
  std::string Resync;         // duration text, default 10m: full re-read while watching
  std::string StatsInterval;  // duration text, default 0s: statistics read per scrape
  std::string DiskUsageInterval;  // duration text, default 0s: no disk-usage reading

  bool operator==(const EngineConfig&) const = default;
};

// Which containers are reported and how (key containers); read and checked
// by the engine's start-up. Empty: the key is absent.
struct ContainersConfig {
  std::string Include;  // RE2, full match on the name
  std::string Exclude;  // RE2, full match on the name, after Include
  std::vector<std::string> LabelsOnEveryFamily;  // name, image, pod_name, systemd_unit, image_id
  std::vector<std::string> EngineLabels;         // container label keys, or "*"
  bool ExtraFamilies = false;
  std::string Statistics;  // engine (the default) or kernel
  bool LifecycleCounters = false;  // per-name counts from the event stream (watch only)
};

// One entry of the engines list as written (key engines); read and checked
// by the engine's start-up. Empty: the key is absent.
struct EngineEntryConfig {
  std::string Name;    // the engine label's value
  std::string Socket;  // the engine's REST service; empty: the tool
  std::string Tool;    // the tool for this engine; empty: podman_path's
  EngineConfig Engine;  // overrides of mode, info_ttl and max_output
  std::string Statistics;  // override of containers.statistics
  // The first key that is not an entry's, kept so that it stops start-up.
  std::string UnknownKey;
  // Set when the entry is not a mapping: what it is instead.
  std::optional<std::string> NotAMapping;

  bool operator==(const EngineEntryConfig&) const = default;
};

// The common configuration: logging, listen address and port, metrics path.
struct Config {
  logger::Config Logging;
  std::string Address = "127.0.0.1";
  int64_t Port = 8080;
  std::string MetricsPath = "/metrics";
  // Optional engine tool for every collector; empty keeps their defaults.
  std::string PodmanPath;
  EngineConfig Engine;
  // Engine kinds switched on or off (key collectors) as written, names
  // unchecked; a kind not named stays on.
  std::vector<std::pair<std::string, bool>> Collectors;
  ContainersConfig Containers;
  // corvath's own metrics (build, process, engine work) beside the engine's.
  bool ExporterMetrics = false;

  // Scrapes doing engine work at once (key max_concurrent_scrapes); later
  // ones wait. Below 1 stops start-up.
  int64_t MaxConcurrentScrapes = 16;

  // The web configuration file (TLS, basic auth, headers); empty: plain
  // HTTP. A value that is not a path is kept apart from an absent one so
  // that it stops start-up instead of quietly serving plain HTTP.
  std::string WebConfigFile;
  bool WebConfigFileNotAPath = false;

  // Addresses to listen on (key listen); present, they replace Address and
  // Port. A value that is not a list of texts stops start-up.
  std::optional<std::vector<std::string>> Listen;
  bool ListenNotAList = false;

  // Several engines read side by side (keys engines, discover_engines);
  // absent: the one engine of engine and podman_path. A value that is not a
  // list is kept apart so that it stops start-up.
  std::optional<std::vector<EngineEntryConfig>> Engines;
  bool EnginesNotAList = false;
  bool DiscoverEngines = false;
};

// The built-in defaults, copied into every new Server.
inline const Config kDefaultConfig{};

// The whole file, without blocking on a FIFO; errors read "open PATH: reason"
// (wrapping files::ErrOpen), "read PATH: reason" or "read PATH: larger than 16 MiB".
errors::Result<std::string> ReadConfigFile(const std::string& path);



// Something wrong with the file, at a line of it (0: not tied to one).
struct Problem {
  int line = 0;
  std::string text;
};

// What decoding noticed besides the values, for checking a file before it
// is used: the keys no reader knows, and where each known key stands.
struct Notes {
  std::vector<Problem> unknownKeys;
  // Values of the wrong type, each "cannot unmarshal ..." at its line.
  std::vector<Problem> typeErrors;
  // "engine.mode" -> its line; an entry of engines as "engines[1]".
  std::map<std::string, int, std::less<>> lines;

  int LineOf(std::string_view key) const;
};

// The whole file, without blocking on a FIFO; errors read "open PATH: reason"
// (wrapping files::ErrOpen), "read PATH: reason" or "read PATH: larger than 16 MiB".
errors::Result<std::string> ReadConfigFile(const std::string& path);

// Decodes the first YAML document of text in place. Keys the text lacks keep
// their values, unknown keys are ignored, null values keep theirs. A value of
// the wrong type keeps that key's value while every other key is stored, and
// the error names it ("yaml: unmarshal errors:\n  line 2: cannot unmarshal
// !!str `8080` into int64"). Text that is not YAML stores nothing; a top level
// that is not a mapping is an error; an empty text stores nothing and is fine.
// notes, when given, is told of unknown keys and of each key's line.
errors::Result<> DecodeConfig(std::string_view text, Config& cfg, Notes* notes = nullptr);

}  // namespace corvath::settings
