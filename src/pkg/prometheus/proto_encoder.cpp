/*
 * Serialises gathered families into one byte string, each as a protobuf message preceded by its
 * length as a varint, so that a reader can split the stream. A first pass estimates the size to
 * reserve; the second fills one message family by family, with labels in name order, and appends
 * it to the output.
 */
#include <google/protobuf/io/coded_stream.h>

#include <cstdint>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/label_order.h"
#include "pkg/prometheus/metrics.pb.h"

namespace corvath::prometheus {

std::string EncodeProtoDelimited(const std::vector<MetricFamily>& families) {
  namespace dto = io::prometheus::client;
  using google::protobuf::io::CodedOutputStream;

  // Serves the reserve alone: a wrong guess costs a reallocation or spare memory, not correctness.
  // A histogram with 10 buckets adds 16 + 24 + 200 = 240 bytes before its labels.
  size_t estimate = 0;
  for (const auto& mf : families) {
    estimate += mf.desc->fqName.size() + mf.desc->help.size() + 16;
    for (const auto& s : mf.samples) {
      estimate += 16 + (s.histogram ? 24 + 20 * s.histogram->buckets.size() : 0);
      for (size_t k = 0; k < s.labelValues.size(); ++k) {
        estimate += s.desc->variableLabels[k].size() + s.labelValues[k].size() + 6;
      }
    }
  }
  std::string out;
  out.reserve(estimate);

  // One message reused for every family: Clear keeps the metric and label
  // objects and their string buffers, so after the largest family nothing
  // is allocated any more.
  dto::MetricFamily msg;
  std::vector<uint32_t> order;
  const MetricDesc* orderFor = nullptr;
  for (const auto& mf : families) {
    msg.Clear();
    msg.set_name(mf.desc->fqName);
    msg.set_help(mf.desc->help);
    msg.set_type(mf.type == ValueType::Counter     ? dto::COUNTER
                 : mf.type == ValueType::Histogram ? dto::HISTOGRAM
                                                   : dto::GAUGE);
    for (const auto& s : mf.samples) {
      dto::Metric* m = msg.add_metric();
      // The order is worked out again when the descriptor changes. Comparing addresses works
      // because the samples keep their descriptors alive throughout the call.
      if (s.desc.get() != orderFor) {
        detail::SortedLabelOrder(*s.desc, order);
        orderFor = s.desc.get();
      }
      for (uint32_t k : order) {
        if (k >= s.labelValues.size()) continue;
        dto::LabelPair* lp = m->add_label();
        lp->set_name(s.desc->variableLabels[k]);
        lp->set_value(s.labelValues[k]);
      }
      if (s.histogram) {
        dto::Histogram* h = m->mutable_histogram();
        h->set_sample_count(s.histogram->count);
        h->set_sample_sum(s.histogram->sum);
        for (const auto& b : s.histogram->buckets) {
          dto::Bucket* out = h->add_bucket();
          out->set_cumulative_count(b.cumulativeCount);
          out->set_upper_bound(b.upperBound);
        }
      } else if (mf.type == ValueType::Counter) {
        m->mutable_counter()->set_value(s.value);
      } else {
        m->mutable_gauge()->set_value(s.value);
      }
    }
    // ByteSizeLong also stores the sizes that SerializeWithCachedSizesToArray relies on, so msg
    // must not change between the two calls.
    size_t size = msg.ByteSizeLong();
    size_t prefix = CodedOutputStream::VarintSize64(size);
    size_t at = out.size();
    out.resize(at + prefix + size);
    // Taken after the resize, which may move the buffer. A 300-byte message needs a 2-byte prefix,
    // so out grows by 302.
    auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    msg.SerializeWithCachedSizesToArray(p);
  }
  return out;
}

}  // namespace corvath::prometheus
