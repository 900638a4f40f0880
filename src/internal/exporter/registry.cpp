#include "internal/exporter/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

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

namespace {
std::shared_ptr<Registry> g_default;
}

void InitDefaultRegistry() {
  if (!g_default) g_default = std::make_shared<Registry>();
}

std::shared_ptr<Registry> DefaultRegistryPtr() {
  InitDefaultRegistry();
  return g_default;
}

Registry& DefaultRegistry() { return *DefaultRegistryPtr(); }

void RegisterPrometheus(prometheus::GatherRegistry& reg) {
  auto result = reg.Register(DefaultRegistryPtr());
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().what());
    std::abort();
  }
}

}  // namespace corvath::exporter
