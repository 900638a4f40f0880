#pragma once

// Name and descriptor checks the registry applies at registration and at
// every gather; not part of the library's interface.

#include <cstdint>
#include <cstring>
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
// Checked for every label value of every sample, so inlined, and read
// eight bytes at a time: most values are 64-character engine IDs.
inline bool IsASCII(std::string_view s) {
  uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    any |= word;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}
// Why a descriptor cannot be used, if it cannot.
std::optional<std::string> DescProblem(const MetricDesc& desc);
// Same help and the same set of label names: two descriptors that describe
// the same family.
bool SameDimensions(const MetricDesc& a, const MetricDesc& b);

}  // namespace corvath::prometheus::detail
