#include "internal/exporter/registry.h"

#include <mutex>
#include <utility>

namespace corvath::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Describe(prometheus::DescSink&) {}

void Registry::Collect(prometheus::SampleSink& sink) {
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

errors::Result<> RegisterPrometheus(prometheus::GatherRegistry& reg, std::shared_ptr<Registry> registry) {
  return reg.Register(std::move(registry));
}

Registry& DefaultRegistry() {
  // TRANSITIONAL (see the header). Made once, thread-safely, on first use;
  // never destroyed, like everything main hands the serving threads.
  static Registry* transitional = new Registry();
  return *transitional;
}

}  // namespace corvath::exporter
