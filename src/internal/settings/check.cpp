/*
 * Turns the configuration as written into typed settings, noting failures across the whole
 * configuration instead of stopping at the first. Check runs the functions of kChecks in order
 * over one Checking, which pairs the written values with the settings being filled. That order
 * matters beyond reporting: CheckStatistics reads the statistics interval CheckWatch stored, and
 * CheckEngines copies the engine settings the earlier checks completed as the base of each listed
 * engine. An absent engine key leaves the value already there, so defaults and inherited values
 * survive. The first failure of a step is looked up once all checks have run.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <set>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/metrics/engine/kinds.h"
#include "internal/settings/settings.h"
#include "pkg/format/duration.h"
#include "pkg/format/size.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/restclient/client.h"

namespace corvath::settings {
namespace {


// ---- the engine keys, also those an entry of engines overrides -----------

// One key of an engine block, checked into the engine's settings; prefix
// names the block ("engine", "engines[1]").
using EngineKeyCheck = errors::Result<> (*)(const EngineConfig& e, std::string_view prefix,
                                            metrics::EngineSettings& s);

// Joins block and key, so the same check can report engine.nice for the engine block and
// engines[1].nice for the second entry of the list.
errors::Error InvalidKey(std::string_view prefix, std::string_view key, std::string_view value, std::string_view why) {
  return Invalid(fmt::format("{}.{}", prefix, key), value, why);
}

// The duration text of prefix.key into out, unless text is empty (the key is absent).
errors::Result<> ReadDuration(std::string_view prefix, std::string_view key, const std::string& text,
                              std::chrono::nanoseconds& out) {
  // An empty text is success and leaves out alone, which keeps the default or the value inherited
  // from the engine block. Out is written only after both tests pass. Zero is accepted here; a
  // caller that needs more than zero tests for it itself, as CheckWatch does for resync.
  if (text.empty()) return {};
  auto d = format::ParseDuration(text);
  if (!d) return errors::Fail(InvalidKey(prefix, key, text, d.error().Text()));
  if (*d < std::chrono::nanoseconds::zero()) return errors::Fail(InvalidKey(prefix, key, text, "negative duration"));
  out = *d;
  return {};
}

// The comparison is exact, so "Fast" is refused. An empty mode changes nothing, which lets a
// listed engine keep the mode of the engine block.
errors::Result<> CheckMode(const EngineConfig& e, std::string_view prefix, metrics::EngineSettings& s) {
  if (e.Mode == "fast") s.mode = metrics::EngineMode::Fast;
  else if (e.Mode == "sequential") s.mode = metrics::EngineMode::Sequential;
  else if (!e.Mode.empty()) return errors::Fail(InvalidKey(prefix, "mode", e.Mode, "want sequential or fast"));
  return {};
}

errors::Result<> CheckInfoTTL(const EngineConfig& e, std::string_view prefix, metrics::EngineSettings& s) {
  return ReadDuration(prefix, "info_ttl", e.InfoTTL, s.infoTTL);
}

errors::Result<> CheckSocket(const EngineConfig& e, std::string_view prefix, metrics::EngineSettings& s) {
  if (e.Socket.empty()) return {};
  auto path = restclient::SocketPath(e.Socket);
  if (!path) return errors::Fail(InvalidKey(prefix, "socket", e.Socket, path.error().Text()));
  // What is stored is the path SocketPath returned, not the text as written.
  s.socket = *path;
  return {};
}

errors::Result<> CheckMaxOutput(const EngineConfig& e, std::string_view prefix, metrics::EngineSettings& s) {
  if (e.MaxOutput.empty()) return {};
  auto size = format::ParseSize(e.MaxOutput);
  if (!size) return errors::Fail(InvalidKey(prefix, "max_output", e.MaxOutput, size.error().Text()));
  if (*size == 0) return errors::Fail(InvalidKey(prefix, "max_output", e.MaxOutput, "the size must be more than 0"));
  // The parsed size has 64 bits, while size_t may have fewer. Where it has 32, a size of
  // 5000000000 becomes 4294967295 instead of wrapping round to a small limit.
  s.maxOutput = static_cast<std::size_t>(std::min<uint64_t>(*size, std::numeric_limits<std::size_t>::max()));
  return {};
}

errors::Result<> CheckNice(const EngineConfig& e, std::string_view prefix, metrics::EngineSettings& s) {
  if (e.Nice.empty()) return {};
  int nice = -1;
  auto [end, ec] = std::from_chars(e.Nice.data(), e.Nice.data() + e.Nice.size(), nice);
  // from_chars stops at the first character that is not part of the number, so the end has to be
  // compared too: "5x" parses as 5 but leaves "x" behind and is refused. "-5" parses in full and
  // fails the range test, as does "20". Leading blanks and a plus sign are not accepted either.
  if (ec != std::errc() || end != e.Nice.data() + e.Nice.size() || nice < 0 || nice > 19) {
    return errors::Fail(InvalidKey(prefix, "nice", e.Nice, "want a whole number from 0 to 19"));
  }
  s.nice = nice;
  return {};
}

errors::Result<> CheckDiskUsageInterval(const EngineConfig& e, std::string_view prefix, metrics::EngineSettings& s) {
  if (e.DiskUsageInterval.empty()) return {};
  auto d = format::ParseDuration(e.DiskUsageInterval);
  if (!d) return errors::Fail(InvalidKey(prefix, "disk_usage_interval", e.DiskUsageInterval, d.error().Text()));
  // A written 0s passes and is stored, overriding an inherited interval, whereas an absent key
  // returned above and keeps it.
  if (*d < std::chrono::nanoseconds::zero()) {
    return errors::Fail(InvalidKey(prefix, "disk_usage_interval", e.DiskUsageInterval, "want a duration of 0s or more"));
  }
  s.diskUsageInterval = *d;
  return {};
}

// Ties a key's name to its check, so that CheckEngineBlock and CheckEntry apply the same rules.
// CheckEngineBlock uses the name to file the failure; CheckEntry does not need it, as the check
// builds the full key from its prefix.
struct EngineKey {
  std::string_view key;
  EngineKeyCheck check;
};
// The order of the rows shows in the result for a listed engine: CheckEntry stops at the first row
// that fails, so a bad mode hides a bad nice in the same entry. For the engine block each row is
// run and noted.
const EngineKey kEngineKeys[] = {
    {"mode", CheckMode},         {"info_ttl", CheckInfoTTL}, {"socket", CheckSocket},
    {"max_output", CheckMaxOutput}, {"nice", CheckNice},
    {"disk_usage_interval", CheckDiskUsageInterval},
};

// ---- the table: every key that has more to it than its type -------------

// What a check reads and where it puts the typed value; a failure is noted
// under the key, and checking goes on so that every failure is found.
struct Checking {
  // Both members are references, so the configuration and the settings must outlive this object.
  // Checks write straight into out, and later checks read what earlier ones put there.
  const Config& written;
  Settings& out;

  // Failures are appended in the order they are found, and Settings::FirstFailure relies on that
  // order.
  void Fail(Step step, std::string key, errors::Error error) {
    out.failures.push_back({step, std::move(key), std::move(error)});
  }
  // Takes a check's result as it is: success leaves no trace, and an error is filed under step and
  // key.
  void Note(Step step, std::string key, const errors::Result<>& r) {
    if (!r) Fail(step, std::move(key), r.error());
  }
};

void CheckEngineBlock(Checking& c) {
  metrics::EngineSettings& s = c.out.engines.engine;
  s.podmanPath = c.written.PodmanPath;
  // A key that fails keeps its earlier value and the loop goes on, so one run can report both a
  // bad nice and a bad socket.
  for (const EngineKey& k : kEngineKeys) {
    c.Note(Step::Engine, fmt::format("engine.{}", k.key), k.check(c.written.Engine, "engine", s));
  }
}

// The watch keys of the engine block; they hold for every engine of a list.
void CheckWatch(Checking& c) {
  const EngineConfig& e = c.written.Engine;
  metrics::EngineSettings& s = c.out.engines.engine;
  s.watch = e.Watch;
  // With resync absent, s.resync still holds its default, and the test for zero then applies to
  // that default.
  if (auto r = ReadDuration("engine", "resync", e.Resync, s.resync); !r) {
    c.Fail(Step::Engine, "engine.resync", r.error());
  } else if (s.resync == std::chrono::nanoseconds::zero()) {
    c.Fail(Step::Engine, "engine.resync", InvalidKey("engine", "resync", e.Resync, "the duration must be more than 0"));
  }
  // Read into a local first, so s.statsInterval changes only once the unit and watch rules below
  // have passed. Starting from zero makes an absent key mean no streaming.
  std::chrono::nanoseconds interval{0};
  auto failed = [&](std::string_view why) {
    c.Fail(Step::Engine, "engine.stats_interval", InvalidKey("engine", "stats_interval", e.StatsInterval, why));
  };
  if (auto r = ReadDuration("engine", "stats_interval", e.StatsInterval, interval); !r) {
    return c.Fail(Step::Engine, "engine.stats_interval", r.error());
  }
  // The engine takes its statistics interval in whole seconds.
  if (interval % std::chrono::seconds(1) != std::chrono::nanoseconds::zero()) return failed("want whole seconds");
  // Only the watched engine keeps readings between scrapes.
  if (interval > std::chrono::nanoseconds::zero() && !s.watch) {
    return failed("streamed statistics need engine.watch: true");
  }
  s.statsInterval = std::chrono::duration_cast<std::chrono::seconds>(interval);
}

void CheckCollectors(Checking& c) {
  const auto& written = c.written.Collectors;
  const std::vector<std::string> kinds = metrics::KindNames();
  // Each unknown kind gets its own failure, and the known ones are still applied below.
  for (const auto& [kind, on] : written) {
    if (std::ranges::find(kinds, kind) == kinds.end()) {
      // The hint names the kinds as it always has, not in the table's order.
      c.Fail(Step::Engine, "collectors",
             Invalid("collectors", kind, "want container, pod, image, network, volume or system"));
    }
  }
  auto& disabled = c.out.engines.engine.disabledKinds;
  // Walking the known kinds rather than the written ones gives disabledKinds a fixed order with no
  // duplicates. A kind that is not named stays on. With "pod" written first as true and then as
  // false, the search from the back finds false, and pod is disabled.
  for (const std::string& kind : kinds) {
    // Of a kind named twice the last counts.
    auto last = std::find_if(written.rbegin(), written.rend(), [&](const auto& entry) { return entry.first == kind; });
    if (last != written.rend() && !last->second) disabled.push_back(kind);
  }
  c.out.server.kinds = {.all = kinds, .off = disabled};
}

// Compiled once and shared by every scrape; RE2 is safe for that.
std::shared_ptr<const RE2> Compile(Checking& c, const std::string& key, const std::string& expression) {
  // Null stands for both no expression and one that did not compile; only the noted failure tells
  // them apart.
  if (expression.empty()) return nullptr;
  RE2::Options options;
  // RE2 would otherwise log a bad expression itself; the error is reported through the failures
  // instead.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, options);
  if (re->ok()) return re;
  c.Fail(Step::Engine, key, Invalid(key, expression, re->error()));
  return nullptr;
}

void CheckContainerFilter(Checking& c) {
  auto include = Compile(c, "containers.include", c.written.Containers.Include);
  auto exclude = Compile(c, "containers.exclude", c.written.Containers.Exclude);
  // With neither expression at hand keepContainer stays as it was, so no filter is installed.
  if (!include && !exclude) return;
  // The lambda holds shared pointers, so the compiled expressions live as long as any copy of the
  // filter. Exclude wins over include: a name that matches both is dropped. Without include, all
  // names pass the first test. FullMatch needs the whole name to match, so "web" keeps "web" but
  // not "web-1", which takes "web.*".
  c.out.engines.engine.keepContainer = [include, exclude](std::string_view name) {
    if (include && !RE2::FullMatch(name, *include)) return false;
    return !(exclude && RE2::FullMatch(name, *exclude));
  };
}

void CheckContainerLabels(Checking& c) {
  using Label = metrics::container::Options::Label;
  const ContainersConfig& written = c.written.Containers;
  metrics::container::Options& options = c.out.engines.containerOptions;
  for (const std::string& name : written.LabelsOnEveryFamily) {
    // pod_name is on every family already.
    if (name == "pod_name") continue;
    const auto label = metrics::container::LabelNamed(name);
    if (!label) {
      c.Fail(Step::Engine, "containers.labels_on_every_family",
             Invalid("containers.labels_on_every_family", name,
                     "want name, image, pod_name, systemd_unit or image_id"));
      continue;
    }
    auto& labels = options.labelsOnEveryFamily;
    // A label named twice is kept once, at its first position.
    if (std::find(labels.begin(), labels.end(), *label) == labels.end()) labels.push_back(*label);
  }
  for (const std::string& key : written.EngineLabels) {
    if (key.empty()) {
      c.Fail(Step::Engine, "containers.engine_labels",
             Invalid("containers.engine_labels", key, "want a label key or \"*\""));
    } else if (key == "*") {
      options.allEngineLabels = true;
    } else {
      options.engineLabels.push_back(key);
    }
  }
  // Cleared after the loop because "*" can stand anywhere in the list: "a", "*", "b" ends as
  // allEngineLabels with no single keys.
  if (options.allEngineLabels) options.engineLabels.clear();
  options.extraFamilies = written.ExtraFamilies;
  // Whether the container listing's labels are read: only these keys use them.
  c.out.engines.engine.containerLabels = options.allEngineLabels || !options.engineLabels.empty() ||
                                         options.Has(Label::SystemdUnit);
}

// Counted from the event stream, so only a watched engine has them.
void CheckLifecycle(Checking& c) {
  if (!c.written.Containers.LifecycleCounters) return;
  // Reads the written watch key, so the result does not depend on CheckWatch having run.
  if (!c.written.Engine.Watch) {
    c.Fail(Step::Engine, "containers.lifecycle_counters",
           errors::Error::New("invalid containers.lifecycle_counters: the counters need engine.watch: true"));
    return;
  }
  c.out.engines.engine.lifecycleCounters = true;
}

// Where an engine's container statistics come from: engine (the default) or
// kernel; an empty value leaves s as it is. The kernel's are read at each
// scrape, so they do not go with a statistics stream.
errors::Result<> CheckStatisticsValue(std::string_view key, const std::string& value, metrics::EngineSettings& s) {
  if (value.empty()) return {};
  if (value != "engine" && value != "kernel") return errors::Fail(Invalid(key, value, "want engine or kernel"));
  s.kernelStatistics = value == "kernel";
  // Needs statsInterval to be settled already. A listed engine inherits it from the engine block,
  // so an entry asking for kernel is refused when engine.stats_interval is 10s.
  if (s.kernelStatistics && s.statsInterval > std::chrono::seconds::zero()) {
    return errors::Fail(Invalid(key, value, "not beside engine.stats_interval above 0s"));
  }
  return {};
}

void CheckStatistics(Checking& c) {
  c.Note(Step::Engine, "containers.statistics",
         CheckStatisticsValue("containers.statistics", c.written.Containers.Statistics, c.out.engines.engine));
}

// One entry of engines over the engine block's settings; the first thing
// wrong with it is its failure.
errors::Result<metrics::EngineEntry> CheckEntry(const EngineEntryConfig& e, const std::string& key,
                                                const metrics::EngineSettings& base, std::set<std::string>& names) {
  // The shape of the entry is tested before its values, since an entry that is not a mapping has
  // no keys worth checking.
  if (e.NotAMapping) return errors::Fail(Invalid(key, *e.NotAMapping, "want a mapping with name and socket or tool"));
  if (!e.UnknownKey.empty()) {
    return errors::Fail(
        fmt::format("invalid {}.{}: unknown key, want name, socket, tool, mode, info_ttl, max_output, "
                    "disk_usage_interval or statistics",
                    key, e.UnknownKey));
  }
  if (!metrics::IsEngineName(e.Name)) return errors::Fail(Invalid(key + ".name", e.Name, "want [a-zA-Z0-9_.-]+"));
  // The name is claimed before the rest of the entry is checked, so a later entry repeating it is
  // reported even if this one fails for another reason.
  if (!names.insert(e.Name).second) return errors::Fail(Invalid(key + ".name", e.Name, "the name is used twice"));
  if (!e.Tool.empty() && !e.Socket.empty()) return errors::Fail(Invalid(key + ".tool", e.Tool, "not beside socket"));
  // The entry starts as a full copy of the engine block's settings, and only the keys it writes
  // replace them: with info_ttl set in the block and absent here, the block's value holds.
  metrics::EngineEntry entry{.name = e.Name, .settings = base};
  EngineConfig overrides = e.Engine;
  // The entry keeps its socket beside the overrides, not in them, so it is copied in for
  // CheckSocket to find.
  overrides.Socket = e.Socket;
  for (const EngineKey& k : kEngineKeys) {
    if (auto r = k.check(overrides, key, entry.settings); !r) return errors::Fail(r.error());
  }
  if (!e.Tool.empty()) entry.settings.podmanPath = e.Tool;
  if (auto r = CheckStatisticsValue(key + ".statistics", e.Statistics, entry.settings); !r) return errors::Fail(r.error());
  return entry;
}

void CheckEngines(Checking& c) {
  const Config& w = c.written;
  metrics::EngineSetup& out = c.out.engines;
  out.discover = w.DiscoverEngines;
  if (w.EnginesNotAList) {
    c.Fail(Step::Engine, "engines", errors::Error::New("invalid engines: want a list of mappings, each with a name"));
    return;
  }
  // This failure does not end the check; the entries are still read, so their own failures are
  // noted in the same run.
  if (!w.Engine.Socket.empty() && (w.Engines || w.DiscoverEngines)) {
    c.Fail(Step::Engine, "engine.socket",
           Invalid("engine.socket", w.Engine.Socket,
                   "not beside engines or discover_engines; give each engine its socket under engines"));
  }
  // Without the key out.listed is left untouched, while an empty list sets it to an empty vector,
  // so the two remain distinct.
  if (!w.Engines) return;
  std::vector<metrics::EngineEntry> entries;
  std::set<std::string> names;
  for (std::size_t i = 0; i < w.Engines->size(); ++i) {
    const std::string key = fmt::format("engines[{}]", i);
    // The key counts from zero: the first entry is engines[0]. Entries that fail are left out of
    // the list, but their failure is filed.
    auto entry = CheckEntry((*w.Engines)[i], key, out.engine, names);
    if (!entry) c.Fail(Step::Engine, key, entry.error());
    else entries.push_back(std::move(*entry));
  }
  out.listed = std::move(entries);
}

void CheckLogSize(Checking& c) {
  server::Settings& s = c.out.server;
  s.logging = c.written.Logging;
  auto size = format::ParseSize(s.logging.MaxSize);
  if (!size) return c.Fail(Step::Logging, "log.max_size", size.error());
  // Sizes beyond the signed range mean "no size limit", not a negative one.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The limit is applied while the value is still unsigned; after the cast, 9223372036854775808
  // would already have turned negative.
  s.logMaxSize = static_cast<int64_t>(std::min(*size, kMax));
}

// Paths the metrics route cannot take: they are not paths, or another route
// (or the catch-all) already owns them.
void CheckMetricsPath(Checking& c) {
  const std::string& path = c.written.MetricsPath;
  c.out.server.metricsPath = path;
  // The test for empty must come first, because front() on an empty string is undefined. The path
  // is stored above even when it is refused, with the failure marking it.
  if (path.empty() || path.front() != '/' || path == "/" || path == "/healthz" || path == "/favicon.ico") {
    c.Fail(Step::Serving, "metricsPath",
           errors::Error::New(fmt::format("invalid metrics path \"{}\": it must be an absolute path other than \"/\", "
                                          "\"/healthz\" and \"/favicon.ico\"",
                                          path)));
  }
}

void CheckMaxConcurrentScrapes(Checking& c) {
  const int64_t value = c.written.MaxConcurrentScrapes;
  c.out.server.maxConcurrentScrapes = value;
  if (value < 1) {
    c.Fail(Step::Serving, "max_concurrent_scrapes",
           errors::Error::New(fmt::format("invalid max_concurrent_scrapes {}: it must be at least 1", value)));
  }
}

void CheckWebConfigFile(Checking& c) {
  c.out.server.webConfigFile = c.written.WebConfigFile;
  if (c.written.WebConfigFileNotAPath) {
    c.Fail(Step::Serving, "web_config_file", errors::Error::New("web_config_file: expected the path of a file"));
  }
}

// The listen key's addresses, else address and port as documented.
void CheckListen(Checking& c) {
  // The settings receive the list only after each address has passed; the first bad one ends the
  // check, and none of the list is stored.
  const Config& w = c.written;
  auto fail = [&](errors::Error error) { c.Fail(Step::Listen, "listen", std::move(error)); };
  if (w.ListenNotAList) return fail(errors::Error::New("listen: expected a list of addresses such as [\"127.0.0.1:8080\"]"));
  if (!w.Listen) {
    c.out.server.listen = {fmt::format("{}:{}", w.Address, w.Port)};
    return;
  }
  if (w.Listen->empty()) return fail(errors::Error::New("listen: expected at least one address"));
  for (const std::string& address : *w.Listen) {
    if (auto ok = httpserver::CheckListenAddress(address); !ok) return fail(errors::Wrap(ok.error(), "listen"));
  }
  c.out.server.listen = *w.Listen;
}

// The engines as the landing page names them: mode and source of each;
// discovered engines are not known until read.
std::string ModeText(const EngineConfig& engine, const std::string& mode) {
  // Watch is a key of the engine block that holds for all engines, so it overrides whatever mode
  // an entry names.
  if (engine.Watch) return "watched";
  return mode.empty() ? "sequential" : mode;
}

std::string SourceText(const std::string& socket, const std::string& tool) {
  if (!socket.empty()) return "socket " + socket;
  return "tool " + (tool.empty() ? std::string("podman") : tool);
}

void DescribeEngines(Checking& c) {
  const Config& w = c.written;
  std::vector<server::EngineSetting>& out = c.out.server.engines;
  // A configuration without a list yields one engine with an empty name.
  if (!w.Engines) {
    out = {{"", ModeText(w.Engine, w.Engine.Mode), SourceText(w.Engine.Socket, w.PodmanPath)}};
    return;
  }
  // Built from the written configuration, not from the checked entries, so an entry that failed
  // its check is described too. Mode and tool fall back to the top-level values: with engine.mode
  // fast and no mode in the entry, the text is "fast".
  for (const auto& e : *w.Engines) {
    out.push_back({e.Name, ModeText(w.Engine, e.Engine.Mode.empty() ? w.Engine.Mode : e.Engine.Mode),
                   SourceText(e.Socket, e.Tool.empty() ? w.PodmanPath : e.Tool)});
  }
}

// In the order start-up checks them, which decides which failure stops it.
void (*const kChecks[])(Checking&) = {
    CheckEngineBlock,  CheckWatch,       CheckCollectors,           CheckContainerFilter, CheckContainerLabels,
    CheckStatistics,   CheckLifecycle,    CheckEngines,     CheckLogSize,              CheckMetricsPath,
    CheckMaxConcurrentScrapes, CheckWebConfigFile, CheckListen,  DescribeEngines,
};

}  // namespace

// For example: invalid engine.nice "25": want a whole number from 0 to 19.
errors::Error Invalid(std::string_view key, std::string_view value, std::string_view why) {
  return errors::Error::New(fmt::format("invalid {} \"{}\": {}", key, value, why));
}

// Returns a copy of the earliest failure noted for the step, or nothing if the step had none. As
// failures are appended while kChecks runs, earliest follows the order of that table.
std::optional<errors::Error> Settings::FirstFailure(Step step) const {
  auto found = std::ranges::find(failures, step, &Failure::step);
  if (found == failures.end()) return std::nullopt;
  return found->error;
}

Settings Check(const Config& written) {
  Settings out;
  out.exporterMetrics = written.ExporterMetrics;
  Checking c{written, out};
  for (auto check : kChecks) check(c);
  server::Settings& s = out.server;
  // These lookups have to follow the loop, or they would miss failures noted later. Engine
  // failures are not copied to the server settings; they stay in out.failures, where
  // FirstFailure(Step::Engine) finds them.
  s.failedLog = out.FirstFailure(Step::Logging);
  s.failedServing = out.FirstFailure(Step::Serving);
  s.failedListen = out.FirstFailure(Step::Listen);
  return out;
}

}  // namespace corvath::settings
