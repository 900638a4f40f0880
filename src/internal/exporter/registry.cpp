/*
 * Keeps a lock-guarded list of sample sources and, on each gather, passes the sink to a copy of
 * that list, source by source, so that a slow source does not hold the lock against Register.
 */
#include "internal/exporter/registry.h"

#include <mutex>
#include <utility>

namespace corvath::exporter {

void Registry::Register(std::shared_ptr<prometheus::Collector> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<prometheus::Collector>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Describe(prometheus::DescSink&) {}

void Registry::Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) {
  for (const auto& m : GetMetrics()) m->Collect(ctx, sink);
}

errors::Result<> RegisterPrometheus(prometheus::GatherRegistry& reg, std::shared_ptr<Registry> registry) {
  return reg.Register(std::move(registry));
}

}  // namespace corvath::exporter
