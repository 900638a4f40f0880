/*
 * Turns the checked setup into the one collector to register: an EngineSet when engines are listed
 * or looked for, otherwise a single engine in a scrape wrapper. The observer and the kernel reader
 * are put into copies of the settings, and this happens before an engine is made from them.
 */
#include "internal/metrics/engines/start.h"

#include <algorithm>
#include <utility>

#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/podman.h"

namespace corvath::metrics {

namespace {

void ShareKernelReader(EngineSettings& settings, const std::shared_ptr<kernel::Reader>& reader) {
  // Assigned either way, so a reader left in settings that want no kernel statistics is cleared.
  settings.kernel = settings.kernelStatistics ? reader : nullptr;
}

}  // namespace

bool EngineSetup::KernelStatistics() const {
  if (engine.kernelStatistics) return true;
  // One listed engine that wants them is enough.
  return listed && std::ranges::any_of(*listed, [](const EngineEntry& e) { return e.settings.kernelStatistics; });
}

container::Options ContainerOptionsFor(container::Options options, const EngineSettings& settings) {
  // Reads the outcome of ShareKernelReader, which therefore has to run on settings first.
  options.kernelFamilies = settings.kernel != nullptr;
  return options;
}

std::shared_ptr<prometheus::Collector> Start(const EngineSetup& setup, const Loggers& logs, EngineObserver observe) {
  EngineSettings settings = setup.engine;
  settings.observe = std::move(observe);
  ShareKernelReader(settings, setup.kernel);
  if (setup.Several()) {
    EngineSetSettings set{.logs = logs, .containerOptions = setup.containerOptions, .defaults = settings};
    // The defaults apply: /run, looked through every minute.
    if (setup.discover) set.discovery = DiscoverySettings{};
    // The listed engines were checked before there was an observer.
    std::vector<EngineEntry> listed = setup.listed.value_or(std::vector<EngineEntry>{});
    for (EngineEntry& entry : listed) {
      ShareKernelReader(entry.settings, setup.kernel);
      entry.settings.observe = settings.observe;
    }
    return std::make_shared<EngineSet>(std::move(listed), std::move(set));
  }
  auto engine = NewEngine(settings, logs);
  return core::NewScrapeCollector(
      NewPodmanCollector(logs, std::move(engine), ContainerOptionsFor(setup.containerOptions, settings)),
      logs.collectors);
}

}  // namespace corvath::metrics
