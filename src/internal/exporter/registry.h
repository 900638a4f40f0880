#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"
#include "pkg/prometheus/registry.h"

namespace corvath::exporter {

// Anything that can put samples into a sink; it need not describe itself.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prometheus::SampleSink& sink) = 0;
};

// The program's own list of sample sources. It is registered into the
// metrics platform as one unchecked collector (its Describe sends nothing).
class Registry : public prometheus::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  void Describe(prometheus::DescSink& sink) override;
  void Collect(prometheus::SampleSink& sink) override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

// Registers registry into reg as its one unchecked collector.
[[nodiscard]] errors::Result<> RegisterPrometheus(prometheus::GatherRegistry& reg, std::shared_ptr<Registry> registry);

// TRANSITIONAL, for metrics::Start only: it still registers the collector
// set here, and main moves it into its own registry right after. Goes when
// Start gives the collector set back instead.
Registry& DefaultRegistry();

}  // namespace corvath::exporter
