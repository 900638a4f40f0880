// Placeholder until the gather registry lands.
#include "pkg/prometheus/registry.h"

namespace corvath::prometheus {
errors::Result<> GatherRegistry::Register(std::shared_ptr<Collector> collector) {
  collectors_.push_back(std::move(collector));
  return {};
}
errors::Result<std::vector<MetricFamily>> GatherRegistry::Gather() const { return std::vector<MetricFamily>{}; }
}  // namespace corvath::prometheus
