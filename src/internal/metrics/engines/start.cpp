#include "internal/metrics/engines/start.h"

#include <utility>

#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/engines/engines.h"
#include "internal/metrics/podman.h"
#include "internal/metrics/selection.h"

namespace corvath::metrics {

errors::Result<std::shared_ptr<prometheus::Collector>> Start(const exporter::Config& cfg, const Loggers& logs,
                                                             EngineObserver observe) {
  auto settings = ReadEngineSettings(cfg);
  if (!settings) return errors::Fail(settings.error());
  auto selection = ReadSelection(cfg);
  if (!selection) return errors::Fail(selection.error());
  settings->observe = std::move(observe);
  settings->disabledKinds = std::move(selection->disabledKinds);
  settings->keepContainer = std::move(selection->keepContainer);
  const container::Options& options = selection->containerOptions;
  settings->containerLabels = options.allEngineLabels || !options.engineLabels.empty();
  if (cfg.Engines || cfg.EnginesNotAList || cfg.DiscoverEngines) return NewEngineSet(cfg, *settings, logs, options);
  auto engine = NewEngine(*settings, logs);
  return core::NewScrapeCollector(NewPodmanCollector(logs, std::move(engine), options), logs.collectors);
}

}  // namespace corvath::metrics
