/*
 * Wraps an engine so that its scrapes also profit from disk usage read in the background. The
 * wrapper copies the inner engine's sources and replaces the container one with a source that
 * reads through it and then fills in sizes; the runner itself is passed on among the kept
 * readings. The settings overload chooses how to read, by tool or by REST, starts the runner and
 * hands it to the other overload.
 */
#include "internal/metrics/engine/disk_usage_engine.h"

#include <algorithm>
#include <utility>

#include "internal/metrics/diskusage/families.h"
#include "internal/metrics/rest/paths.h"

namespace corvath::metrics {
namespace {

// The containers as inner reads them, their unknown sizes filled in.
class FilledContainers final : public container::Source {
 public:
  FilledContainers(std::shared_ptr<const container::Source> inner, std::shared_ptr<const diskusage::Runner> runner)
      : inner_(std::move(inner)), runner_(std::move(runner)) {}

  errors::Result<container::Status> Read(const core::ScrapeContext& ctx) const override {
    auto status = inner_->Read(ctx);
    if (!status) return status;
    // Holding latest through the call keeps its reading alive even if the runner publishes a newer
    // one meanwhile. Without a recent reading the status is returned as inner gave it.
    if (auto latest = runner_->Get(); latest.reading) diskusage::FillSizes(*status, latest.reading->usage);
    return status;
  }

 private:
  std::shared_ptr<const container::Source> inner_;
  std::shared_ptr<const diskusage::Runner> runner_;
};

class DiskUsageEngine final : public Engine {
 public:
  // sources_ is initialized from inner_, not from the parameter, which has been moved from by
  // then. This relies on inner_ being declared before sources_.
  DiskUsageEngine(std::shared_ptr<Engine> inner, std::shared_ptr<const diskusage::Runner> runner, logger::Logger& log)
      : inner_(std::move(inner)), runner_(std::move(runner)), log_(&log), sources_(inner_->Sources()) {
    // A container kind that is switched off has no source and must stay so: a wrapper around
    // nothing would make it look present.
    if (auto containers = sources_.Get<container::Status>()) {
      sources_.Put<container::Status>(std::make_shared<FilledContainers>(std::move(containers), runner_));
    }
  }

  const EngineSources& Sources() const override { return sources_; }
  bool ReadsAtOnce() const override { return inner_->ReadsAtOnce(); }

  // The reading's parts are served with the kinds they belong to, and only
  // while those are read.
  KeptReadings Kept() const override {
    // Starts from inner's kept readings so that its lifecycle counters are still served.
    KeptReadings kept = inner_->Kept();
    // The runner is shared with whoever holds the result, so its thread ends only when the last
    // holder lets go.
    kept.diskUsage = runner_;
    kept.diskUsageLog = log_;
    return kept;
  }

 private:
  std::shared_ptr<Engine> inner_;
  std::shared_ptr<const diskusage::Runner> runner_;
  logger::Logger* log_;
  EngineSources sources_;
};

}  // namespace

std::shared_ptr<Engine> WithDiskUsage(std::shared_ptr<Engine> inner, std::shared_ptr<const diskusage::Runner> runner,
                                      logger::Logger& log) {
  return std::make_shared<DiskUsageEngine>(std::move(inner), std::move(runner), log);
}

// An interval of 0 still gives a working engine, but its runner starts no thread and no size is
// ever filled in.
std::shared_ptr<Engine> WithDiskUsage(std::shared_ptr<Engine> inner, const EngineSettings& settings,
                                      const Loggers& logs) {
  std::unique_ptr<diskusage::Reader> reader;
  if (settings.socket.empty()) {
    reader = diskusage::NewToolReader(ToolPath(settings, kTool), settings.maxOutput);
  } else {
    // The reading walks the storage: the client's usual time-out would cut it.
    auto client = std::make_shared<restclient::Client>(
        settings.socket,
        restclient::Options{.timeout = std::min(settings.diskUsageInterval, diskusage::Runner::kMaxDeadline),
                            .maxAnswer = settings.maxOutput,
                            .maxConnections = 1,
                            .service = "the engine's REST service"});
    reader = diskusage::NewRestReader(std::move(client), ApiTarget("system/df"));
  }
  // With an interval above 0 the first reading starts here, before the wrapped engine exists.
  auto runner = std::make_shared<diskusage::Runner>(
      std::move(reader), diskusage::RunnerOptions{.interval = settings.diskUsageInterval, .nice = settings.nice},
      clock::NewSystemClock(), logs.collectors);
  return WithDiskUsage(std::move(inner), std::move(runner), logs.collectors);
}

}  // namespace corvath::metrics
