#pragma once

// What each encoder reserves for its output, sample by sample, so that a
// gather can add it up while it checks the samples, in the order they lie
// in memory, instead of the encoder walking them once more in label order.

#include <algorithm>
#include <cstddef>

#include "pkg/prometheus/metric.h"

namespace corvath::prometheus::detail {

// The text of a family's help and type lines, an upper bound.
inline size_t TextHeadSize(const MetricDesc& desc) { return 2 * desc.fqName.size() + desc.help.size() + 32; }

// A sample's lines in the text, an upper bound unless values need escaping.
inline size_t TextSampleSize(const MetricSample& s, size_t nameSize) {
  size_t labels = 0;
  // A sample built by hand may have more values than labels.
  const size_t named = std::min(s.labelValues.size(), s.desc->variableLabels.size());
  for (size_t k = 0; k < named; ++k) labels += s.desc->variableLabels[k].size() + s.labelValues[k].size() + 4;
  // Name, space, value, newline, braces; a histogram adds a line per
  // bucket with its "le" and the _sum and _count lines.
  const size_t lines = s.histogram ? s.histogram->buckets.size() + 3 : 1;
  return lines * (nameSize + 28 + labels) + (s.histogram ? (lines - 2) * 40 : 0);
}

// Near the protobuf encoding's size.
inline size_t ProtoHeadSize(const MetricDesc& desc) { return desc.fqName.size() + desc.help.size() + 16; }

inline size_t ProtoSampleSize(const MetricSample& s) {
  size_t size = 16 + (s.histogram ? 24 + 20 * s.histogram->buckets.size() : 0);
  const size_t named = std::min(s.labelValues.size(), s.desc->variableLabels.size());
  for (size_t k = 0; k < named; ++k) size += s.desc->variableLabels[k].size() + s.labelValues[k].size() + 6;
  return size;
}

}  // namespace corvath::prometheus::detail
