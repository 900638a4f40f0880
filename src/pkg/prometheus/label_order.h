#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "pkg/prometheus/metric.h"

namespace corvath::prometheus::detail {

// Positions of a descriptor's labels in the order of their names: samples
// keep values in descriptor order, but both exposition formats (and sample
// sorting) use label pairs sorted by name.
inline void SortedLabelOrder(const MetricDesc& desc, std::vector<uint32_t>& order) {
  order.resize(desc.variableLabels.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return desc.variableLabels[a] < desc.variableLabels[b]; });
}

}  // namespace corvath::prometheus::detail
