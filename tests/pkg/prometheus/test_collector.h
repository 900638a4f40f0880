#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "pkg/prometheus/metric.h"

namespace corvath::prometheus::testing {

// A collector that announces the given descriptors (none: unchecked) and
// emits copies of the given samples on every Collect.
class FixedCollector : public Collector {
 public:
  FixedCollector(std::vector<DescPtr> descs, std::vector<MetricSample> samples)
      : descs_(std::move(descs)), samples_(std::move(samples)) {}

  void Describe(DescSink& sink) override {
    for (const auto& d : descs_) sink.Send(d);
  }
  void Collect(const GatherContext&, SampleSink& sink) override {
    ++collects;
    for (const auto& s : samples_) sink.Send(s);
  }

  std::atomic<int> collects{0};

 private:
  std::vector<DescPtr> descs_;
  std::vector<MetricSample> samples_;
};

inline MetricSample Gauge(const DescPtr& d, double v, std::vector<std::string> labels = {}) {
  return MetricSample{d, ValueType::Gauge, v, std::move(labels)};
}
inline MetricSample Counter(const DescPtr& d, double v, std::vector<std::string> labels = {}) {
  return MetricSample{d, ValueType::Counter, v, std::move(labels)};
}

}  // namespace corvath::prometheus::testing
