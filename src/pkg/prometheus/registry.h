#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"

namespace corvath::prometheus {

// A gathered family: samples of one name, sorted by label values.
struct MetricFamily {
  DescPtr desc;  // name and help of the family
  ValueType type = ValueType::Gauge;
  std::vector<MetricSample> samples;
};

// The metrics platform's registry. Collectors that announce descriptors are
// checked against them; unchecked ones (Describe sends nothing) are accepted
// as they are. Gather collects each collector once and checks consistency.
class GatherRegistry {
 public:
  errors::Result<> Register(std::shared_ptr<Collector> collector);

  // Families sorted by name, samples by label values. Fails on two samples
  // with the same name and label values, or one name with two help texts or
  // kinds, or samples that do not match their descriptor.
  errors::Result<std::vector<MetricFamily>> Gather() const;

 private:
  std::vector<std::shared_ptr<Collector>> collectors_;
};

}  // namespace corvath::prometheus
