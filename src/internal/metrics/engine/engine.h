#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/work.h"
#include "internal/metrics/diskusage/runner.h"
#include "internal/metrics/kernel/reader.h"
#include "internal/metrics/lifecycle/lifecycle.h"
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

template <typename Status>
using SourceOf = std::shared_ptr<const core::Source<Status>>;

// Each kind's source, by the type of its records, as an engine is made from
// them; a kind switched off has none.
class EngineSources {
 public:
  template <typename Status>
  void Put(SourceOf<Status> source) {
    std::get<SourceOf<Status>>(sources_) = std::move(source);
  }
  // None when the kind has no source.
  template <typename Status>
  const SourceOf<Status>& Get() const {
    return std::get<SourceOf<Status>>(sources_);
  }

 private:
  std::tuple<SourceOf<container::Status>, SourceOf<image::Status>, SourceOf<pod::Status>, SourceOf<network::Status>,
             SourceOf<volume::Status>, SourceOf<system::Status>>
      sources_;
};

// What an engine keeps beside the kinds, served after them; reading it asks
// nothing of the engine. Each is unset when the engine keeps none.
struct KeptReadings {
  // Container lifecycle events counted from the event stream, with the
  // logger their samples report to.
  std::shared_ptr<lifecycle::Counters> lifecycle;
  logger::Logger* lifecycleLog = nullptr;
  // The disk usage read in the background, with the logger its samples
  // report to.
  std::shared_ptr<const diskusage::Runner> diskUsage;
  logger::Logger* diskUsageLog = nullptr;
};

// The one way the collectors reach the engine: made once at start-up and
// handed to every collector. It decides how records are fetched; the
// collectors only turn them into samples.
class Engine {
 public:
  virtual ~Engine() = default;
  // Every kind's source; none for a kind switched off.
  virtual const EngineSources& Sources() const = 0;
  // Whether a scrape reads the kinds at once (shared with the scrapes that
  // arrive meanwhile) rather than in turn.
  virtual bool ReadsAtOnce() const = 0;
  virtual KeptReadings Kept() const { return {}; }
};

// An engine fixed by its sources: the tool and the REST service differ only
// in the sources they make and in whether the kinds are read at once.
class SourceEngine final : public Engine {
 public:
  SourceEngine(EngineSources sources, bool readsAtOnce) : sources_(std::move(sources)), readsAtOnce_(readsAtOnce) {}

  const EngineSources& Sources() const override { return sources_; }
  bool ReadsAtOnce() const override { return readsAtOnce_; }

 private:
  EngineSources sources_;
  bool readsAtOnce_;
};

}  // namespace corvath::metrics
