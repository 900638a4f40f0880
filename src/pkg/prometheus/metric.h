#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/gather_context.h"

namespace corvath::prometheus {

// A metric descriptor: full name, help text and variable label names.
// Built once at start-up and shared by every sample of the family.
struct MetricDesc {
  std::string fqName;
  std::string help;
  std::vector<std::string> variableLabels;
};
using DescPtr = std::shared_ptr<const MetricDesc>;

// namespace, subsystem and name joined by "_", empty parts left out.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);
DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

enum class ValueType { Gauge, Counter, Histogram };

// A histogram's state at one moment: counts are cumulative, upper bounds
// ascending; the +Inf bucket is the total count and not listed.
struct HistogramValue {
  struct Bucket {
    double upperBound = 0;
    uint64_t cumulativeCount = 0;
  };
  uint64_t count = 0;
  double sum = 0;
  std::vector<Bucket> buckets;
};

// One constant sample; label values follow the descriptor's label order.
// A histogram sample carries its buckets and leaves value unused.
struct MetricSample {
  DescPtr desc;
  ValueType type = ValueType::Gauge;
  double value = 0;
  std::vector<std::string> labelValues;
  std::shared_ptr<const HistogramValue> histogram{};
};

// Checks the label count and that every label value is valid UTF-8, as the
// exposition formats require, and builds the sample.
errors::Result<MetricSample> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                            std::vector<std::string> labelValues);

// Where Collect puts samples and Describe puts descriptors.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Send(MetricSample sample) = 0;
};

class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(DescPtr desc) = 0;
};

// Sinks that keep what they receive, in order.
class VectorSampleSink : public SampleSink {
 public:
  void Send(MetricSample sample) override { samples.push_back(std::move(sample)); }
  std::vector<MetricSample> samples;
};

class VectorDescSink : public DescSink {
 public:
  void Send(DescPtr desc) override { descs.push_back(std::move(desc)); }
  std::vector<DescPtr> descs;
};

// A source of samples for the GatherRegistry. A collector whose Describe
// sends nothing is unchecked: its samples are not compared to descriptors.
// Collect's work ends when ctx does.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(const GatherContext& ctx, SampleSink& sink) = 0;
};

}  // namespace corvath::prometheus
