#include "internal/metrics/engines/start.h"

#include <utility>

#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/podman.h"

namespace corvath::metrics {

std::shared_ptr<prometheus::Collector> Start(const EngineSetup& setup, const Loggers& logs, EngineObserver observe) {
  EngineSettings settings = setup.engine;
  settings.observe = std::move(observe);
  if (setup.Several()) {
    EngineSetSettings set{.logs = logs, .containerOptions = setup.containerOptions, .defaults = settings};
    if (setup.discover) set.discovery = DiscoverySettings{};
    // The listed engines were checked before there was an observer.
    std::vector<EngineEntry> listed = setup.listed.value_or(std::vector<EngineEntry>{});
    for (EngineEntry& entry : listed) entry.settings.observe = settings.observe;
    return std::make_shared<EngineSet>(std::move(listed), std::move(set));
  }
  auto engine = NewEngine(settings, logs);
  return core::NewScrapeCollector(NewPodmanCollector(logs, std::move(engine), setup.containerOptions), logs.collectors);
}

}  // namespace corvath::metrics
