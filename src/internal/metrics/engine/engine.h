#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/work.h"
#include "internal/metrics/kernel/reader.h"
#include "pkg/budget/budget.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

enum class EngineMode { Sequential, Fast };

// Told of every engine command or REST request as it ends: the kind it read
// ("container", "pod", "image", "network", "volume" or "system"; read by one
// engine of several, its name and "/" before the kind), whether it
// succeeded and how long it took, in seconds. Called from any thread.
using EngineObserver = std::function<void(std::string_view kind, bool ok, double seconds)>;

// A kind's share of observe; nothing when observe is empty.
core::WorkObserver ObserverOf(const EngineObserver& observe, std::string_view kind);

// How the engine is reached, from the configuration.
struct EngineSettings {
  // Empty: "/usr/bin/podman" for containers, "podman" on PATH for the rest.
  std::string podmanPath;
  std::chrono::nanoseconds timeout = core::kEngineTimeout;
  std::size_t maxOutput = core::kDefaultMaxOutput;
  EngineMode mode = EngineMode::Sequential;
  // How long the engine versions may be reused; 0 asks on every scrape.
  std::chrono::nanoseconds infoTTL{0};
  // The socket path of the engine's REST service; set: read from it instead
  // of the tool (NewRestEngine).
  std::string socket;
  // Set: the REST service must be run by this user (a discovered user's
  // socket), checked on every connection.
  std::optional<uid_t> socketOwner;
  // Niceness of the tool's commands (0-19): above 0 they yield the CPU to
  // the exporter's own answers and to the rest of the host.
  int nice = 0;
  // Keep the engine's state from its event stream (NewWatchedEngine).
  bool watch = false;
  // While watching: how often everything is read afresh regardless of events.
  std::chrono::nanoseconds resync = std::chrono::minutes(10);
  // While watching, above 0: container statistics are streamed at this
  // interval and scrapes serve the latest instead of reading them.
  std::chrono::seconds statsInterval{0};
  // Not from the configuration: told of the engine work, when set.
  EngineObserver observe;
  // Kinds switched off: their engine commands never run and their families are absent.
  std::vector<std::string> disabledKinds;  // names "container","pod","image","network","volume","system"
  // Containers to report, by name; one it refuses is not inspected, not in the statistics
  // command/request, and has no sample. Empty: every container.
  std::function<bool(std::string_view name)> keepContainer;
  // Whether the container listing's labels are read: only some keys use them.
  bool containerLabels = true;
  // Container statistics from the kernel, not the engine (containers.statistics: kernel).
  bool kernelStatistics = false;
  // Not from the configuration: what reads them, one for every engine of
  // the process; set at start-up for kernelStatistics.
  std::shared_ptr<kernel::Reader> kernel;
  // Above 0: the engine's disk usage is read in the background at this
  // interval and scrapes serve the latest reading.
  std::chrono::nanoseconds diskUsageInterval{0};
  // While watching: container lifecycle events counted per name.
  bool lifecycleCounters = false;
};

// What runs the engine's commands when no path is configured: the engine's
// own binary for the containers, as that kind has always run it; "podman"
// on PATH for the rest.
inline constexpr char kContainerTool[] = "/usr/bin/podman";
inline constexpr char kTool[] = "podman";
// settings.podmanPath, or fallback when it is empty.
inline std::string ToolPath(const EngineSettings& settings, const char* fallback) {
  return settings.podmanPath.empty() ? std::string(fallback) : settings.podmanPath;
}

// Where the engine's readings and the collectors write: the container kind
// to the service's logger, the other kinds and the scrape wrapper to the
// collectors' own.
struct Loggers {
  logger::Logger& service;
  logger::Logger& collectors;
};

// One bound on the engine's answers being read at once, across every command
// or request of every scrape: as much as a single answer may be, so that
// concurrent scrapes cannot multiply the memory an answer may take.
std::shared_ptr<budget::MemoryBudget> NewAnswerBudget(const EngineSettings& settings);

// One kind's records read for one scrape, ready to be sent as samples; a
// failed reading gives its error back when sent.
using KindReading = std::function<errors::Result<>(prometheus::SampleSink&)>;

// A kind of engine object as the collector set runs it.
struct Kind {
  std::string name;
  std::function<void(prometheus::DescSink&)> describe;
  std::function<KindReading(const core::ScrapeContext&)> read;
};

class SharedRead;

// How a scrape reads the kinds: in turn, or all at once; one per collector
// set, as its engine makes it.
class KindReader final {
 public:
  explicit KindReader(bool atOnce);
  ~KindReader();
  // Reads the kinds of kinds that ctx asks for (every one when it names
  // none) within ctx and sends their samples in their order; stops at the
  // first that fails and gives back its error as is.
  errors::Result<> Collect(std::span<const Kind> kinds, const core::ScrapeContext& ctx, prometheus::SampleSink& sink);

 private:
  errors::Result<> InTurn(std::span<const Kind> kinds, const core::ScrapeContext& ctx, prometheus::SampleSink& sink);
  errors::Result<> AtOnce(std::span<const Kind> kinds, const core::ScrapeContext& ctx, prometheus::SampleSink& sink);

  std::unique_ptr<SharedRead> reads_;  // set: the kinds are read at once
};

// One command at a time, each kind read as its turn comes, within the
// scrape's deadline and stop; only the deadline of an announced scrape
// time-out does not cut it short.
std::unique_ptr<KindReader> NewInTurnReader();
// Every kind at once, bounded by the scrape's deadline and shared with the
// scrapes that arrive meanwhile. A reading cut short by the time-out still
// sends what was read, and fails naming the time-out.
std::unique_ptr<KindReader> NewAtOnceReader();

// Every kind's reading of one scrape, read in one go.
struct Snapshot {
  std::vector<KindReading> kinds;  // in the order the kinds were given
  // The scrape's deadline passed before every kind was read.
  bool timedOut = false;
};

// Reads kinds at the same time, one thread each.
Snapshot ReadConcurrently(std::span<const Kind> kinds, const core::ScrapeContext& ctx);

// Each kind's source, by the kind's name, as an engine is made from them; a
// kind switched off has none.
class EngineSources {
 public:
  void Put(std::string_view kind, std::shared_ptr<const core::AnySource> source);
  // None when kind has no source.
  std::shared_ptr<const core::AnySource> Find(std::string_view kind) const;

 private:
  std::map<std::string, std::shared_ptr<const core::AnySource>, std::less<>> sources_;
};

// The one way the collectors reach the engine: made once at start-up and
// handed to every collector. It decides how records are fetched; the
// collectors only turn them into samples.
class Engine {
 public:
  virtual ~Engine() = default;
  // The source of the kind named kind; none when the kind is switched off.
  virtual std::shared_ptr<const core::AnySource> Source(std::string_view kind) const = 0;
  // How a collector set on this engine reads the kinds; one per set.
  virtual std::unique_ptr<KindReader> NewReader() const = 0;
  // What the engine keeps beside the kinds (readings made in the
  // background, counts from its events), served after them; reading them
  // asks nothing of the engine. options are the container kind's.
  virtual std::vector<Kind> Kept(const container::Options& options) const {
    (void)options;
    return {};
  }
};

// An engine fixed by its sources: the tool and the REST service differ only
// in the sources they make and in whether the kinds are read at once.
class SourceEngine final : public Engine {
 public:
  SourceEngine(EngineSources sources, bool readsAtOnce) : sources_(std::move(sources)), readsAtOnce_(readsAtOnce) {}

  std::shared_ptr<const core::AnySource> Source(std::string_view kind) const override {
    return sources_.Find(kind);
  }
  std::unique_ptr<KindReader> NewReader() const override {
    return readsAtOnce_ ? NewAtOnceReader() : NewInTurnReader();
  }

 private:
  EngineSources sources_;
  bool readsAtOnce_;
};

}  // namespace corvath::metrics
