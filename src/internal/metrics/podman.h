#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/core/collector.h"
#include "internal/metrics/engine/engine.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

// The engine collectors as one: every kind the engine reads, registered
// once, collected in a fixed order; the scrape wrapper times and reports on
// it as a whole. The engine's reader decides whether a scrape reads the
// kinds in turn or all at once.
class PodmanCollector final {
 public:
  // Stops at the first kind that fails and gives back its error as is. A
  // reading cut short by the scrape's time-out gives what was read and an
  // error naming the time-out.
  errors::Result<> CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink);
  void Describe(prometheus::DescSink& sink);
  std::string GetSubsystem() const { return "podman"; }

  std::shared_ptr<Engine> engine;
  std::vector<Kind> kinds;
  std::unique_ptr<KindReader> reader;
};

// The collector set, every collector reading through engine and writing to
// logs; the container collector with containerOptions.
std::shared_ptr<PodmanCollector> NewPodmanCollector(const Loggers& logs, std::shared_ptr<Engine> engine,
                                                    const container::Options& containerOptions = {});

// The one engine settings describe: watched from its event stream, its REST
// service, or its tool.
std::shared_ptr<Engine> NewEngine(const EngineSettings& settings, const Loggers& logs);

// The collectors' own logger: text lines on stderr at info level, apart
// from the service's logger and untouched by the logging configuration.
std::unique_ptr<logger::Logger> NewCollectorsLogger();

}  // namespace corvath::metrics
