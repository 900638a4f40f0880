#include "internal/metrics/podman.h"

#include "internal/metrics/engine/disk_usage_engine.h"
#include "internal/metrics/engine/tool_engine.h"
#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/engine/rest_engine.h"
#include "internal/metrics/engine/watched_engine.h"

namespace corvath::metrics {
namespace {

// Every kind engine reads, in the order of the exposition.
std::vector<Kind> KindsOf(const Engine& engine, const Loggers& logs, const container::Options& containerOptions) {
  std::vector<Kind> kinds;
  for (const KindDef& kind : Kinds()) {
    if (auto source = engine.Source(kind.name)) kinds.push_back(kind.collector(std::move(source), logs, containerOptions));
  }
  for (Kind& kept : engine.Kept(containerOptions)) kinds.push_back(std::move(kept));
  return kinds;
}

}  // namespace

std::shared_ptr<PodmanCollector> NewPodmanCollector(const Loggers& logs, std::shared_ptr<Engine> engine,
                                                   const container::Options& containerOptions) {
  auto set = std::make_shared<PodmanCollector>();
  set->kinds = KindsOf(*engine, logs, containerOptions);
  set->reader = engine->NewReader();
  set->engine = std::move(engine);
  return set;
}

errors::Result<> PodmanCollector::CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  return reader->Collect(kinds, ctx, sink);
}

void PodmanCollector::Describe(prometheus::DescSink& sink) {
  for (const Kind& kind : kinds) kind.describe(sink);
}

std::unique_ptr<logger::Logger> NewCollectorsLogger() {
  return std::make_unique<logger::Logger>(std::make_shared<logger::FdWriter>(2),
                                          std::make_shared<logger::TextFormatter>(false), logger::Level::Info);
}

std::shared_ptr<Engine> NewEngine(const EngineSettings& settings, const Loggers& logs) {
  std::shared_ptr<Engine> engine;
  if (settings.watch) engine = NewWatchedEngine(settings, logs);
  else engine = settings.socket.empty() ? NewToolEngine(settings, logs) : NewRestEngine(settings, logs);
  if (settings.diskUsageInterval > std::chrono::nanoseconds::zero()) {
    engine = WithDiskUsage(std::move(engine), settings, logs);
  }
  return engine;
}

}  // namespace corvath::metrics
