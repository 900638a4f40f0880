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
    if (auto latest = runner_->Get(); latest.reading) diskusage::FillSizes(*status, latest.reading->usage);
    return status;
  }

 private:
  std::shared_ptr<const container::Source> inner_;
  std::shared_ptr<const diskusage::Runner> runner_;
};

class DiskUsageEngine final : public Engine {
 public:
  DiskUsageEngine(std::shared_ptr<Engine> inner, std::shared_ptr<const diskusage::Runner> runner, logger::Logger& log)
      : inner_(std::move(inner)),
        runner_(std::move(runner)),
        log_(&log) {
    auto containers = std::dynamic_pointer_cast<const container::Source>(inner_->Source("container"));
    if (containers) containers_ = std::make_shared<FilledContainers>(std::move(containers), runner_);
  }

  std::shared_ptr<const core::AnySource> Source(std::string_view kind) const override {
    if (kind == "container") return containers_;
    return inner_->Source(kind);
  }
  std::unique_ptr<KindReader> NewReader() const override { return inner_->NewReader(); }

  // Each part of the reading goes with the kind a scrape asks for, and
  // only while that kind is read; its times with the engine's own facts.
  std::vector<Kind> Kept(const container::Options& options) const override {
    using Part = diskusage::Families::Part;
    std::vector<Kind> kept = inner_->Kept(options);
    for (auto [kind, part] : {std::pair{"volume", Part::Volumes}, {"image", Part::Images}, {"system", Part::Times}}) {
      if (inner_->Source(kind)) kept.push_back(PartOf(kind, part));
    }
    return kept;
  }

 private:
  Kind PartOf(std::string_view kind, diskusage::Families::Part part) const {
    auto families = std::make_shared<const diskusage::Families>(part);
    return Kind{
        .name = std::string(kind),
        .describe = [families](prometheus::DescSink& sink) { families->Describe(sink); },
        .read = [families, runner = runner_, log = log_](const core::ScrapeContext&) -> KindReading {
          return [families, latest = runner->Get(), log](prometheus::SampleSink& sink) -> errors::Result<> {
            families->Send(latest, sink, *log);
            return {};
          };
        },
    };
  }

  std::shared_ptr<Engine> inner_;
  std::shared_ptr<const diskusage::Runner> runner_;
  logger::Logger* log_;
  std::shared_ptr<const container::Source> containers_;
};

}  // namespace

std::shared_ptr<Engine> WithDiskUsage(std::shared_ptr<Engine> inner, std::shared_ptr<const diskusage::Runner> runner,
                                      logger::Logger& log) {
  return std::make_shared<DiskUsageEngine>(std::move(inner), std::move(runner), log);
}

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
  auto runner = std::make_shared<diskusage::Runner>(
      std::move(reader), diskusage::RunnerOptions{.interval = settings.diskUsageInterval, .nice = settings.nice},
      clock::NewSystemClock(), logs.collectors);
  return WithDiskUsage(std::move(inner), std::move(runner), logs.collectors);
}

}  // namespace corvath::metrics
