/*
 * Builds the collectors for the process's own metrics and registers them in array order, stopping
 * at the first one refused.
 */
#include "internal/selfmetrics/selfmetrics.h"

#include "internal/selfmetrics/build_info.h"
#include "pkg/prometheus/process_collector.h"

namespace corvath::selfmetrics {

errors::Result<std::shared_ptr<EngineWork>> Register(prometheus::GatherRegistry& reg,
                                                     std::vector<std::string> kinds) {
  auto work = std::make_shared<EngineWork>(std::move(kinds));
  // work is shared, not copied, into the array, so what the caller observes on is the very object
  // the registry collects from.
  const std::shared_ptr<prometheus::Collector> collectors[] = {
      std::make_shared<BuildInfoCollector>(ThisBuild()), std::make_shared<prometheus::ProcessCollector>(), work};
  for (const auto& c : collectors) {
    if (auto r = reg.Register(c); !r) return errors::Fail(errors::Wrap(r.error(), "register self metrics"));
  }
  return work;
}

}  // namespace corvath::selfmetrics
