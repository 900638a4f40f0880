#pragma once

// Name and descriptor checks the registry applies at registration and at
// every gather; not part of the library's interface.

#include <optional>
#include <string>
#include <string_view>

#include "pkg/prometheus/metric.h"

namespace corvath::prometheus::detail {

// Names as every Prometheus version reads them without quoting; the text
// format cannot carry anything else unescaped.
bool IsValidMetricName(std::string_view name);
// "__" names are reserved for Prometheus itself.
bool IsValidLabelName(std::string_view name);
// Checked for every label value of every sample, so inlined.
inline bool IsASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}
// Why a descriptor cannot be used, if it cannot.
std::optional<std::string> DescProblem(const MetricDesc& desc);
// Same help and the same set of label names: two descriptors that describe
// the same family.
bool SameDimensions(const MetricDesc& a, const MetricDesc& b);

}  // namespace corvath::prometheus::detail
