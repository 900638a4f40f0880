#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"
#include "pkg/prometheus/registry.h"

namespace corvath::exporter {

// Anything that can put samples into a sink within a gather's bounds; it
// need not describe itself.
class Metric : public prometheus::Collector {
 public:
  void Describe(prometheus::DescSink&) override {}
};

// The program's own list of sample sources. It is registered into the
// metrics platform as one unchecked collector (its Describe sends nothing);
// the sources' own descriptors are not asked for.
class Registry : public prometheus::Collector {
 public:
  void Register(std::shared_ptr<prometheus::Collector> metric);
  std::vector<std::shared_ptr<prometheus::Collector>> GetMetrics() const;

  void Describe(prometheus::DescSink& sink) override;
  void Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) override;

 private:
  std::vector<std::shared_ptr<prometheus::Collector>> metrics;
  mutable std::shared_mutex mu;
};

// Registers registry into reg as its one unchecked collector.
[[nodiscard]] errors::Result<> RegisterPrometheus(prometheus::GatherRegistry& reg, std::shared_ptr<Registry> registry);

}  // namespace corvath::exporter
