#include <google/protobuf/io/coded_stream.h>

#include <cstdint>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/gather.h"
#include "pkg/prometheus/label_order.h"
#include "pkg/prometheus/metrics.pb.h"

namespace corvath::prometheus {

namespace {

namespace dto = io::prometheus::client;
using detail::SampleOf;
using detail::SamplesOf;
using google::protobuf::io::CodedOutputStream;

// Near the encoded size, so that the output is allocated once.
template <typename Family>
size_t EstimateSize(const std::vector<Family>& families) {
  size_t estimate = 0;
  for (const auto& mf : families) {
    estimate += mf.desc->fqName.size() + mf.desc->help.size() + 16;
    const auto& entries = SamplesOf(mf);
    for (size_t i = 0; i < entries.size(); ++i) {
      detail::AskAhead(entries, i);
      const MetricSample& s = SampleOf(entries[i]);
      estimate += 16 + (s.histogram ? 24 + 20 * s.histogram->buckets.size() : 0);
      for (size_t k = 0; k < s.labelValues.size(); ++k) {
        estimate += s.desc->variableLabels[k].size() + s.labelValues[k].size() + 6;
      }
    }
  }
  return estimate;
}

dto::MetricType TypeOf(ValueType t) {
  return t == ValueType::Counter ? dto::COUNTER : t == ValueType::Histogram ? dto::HISTOGRAM : dto::GAUGE;
}

void SetValue(dto::Metric& m, ValueType type, const MetricSample& s) {
  if (s.histogram) {
    dto::Histogram* h = m.mutable_histogram();
    h->set_sample_count(s.histogram->count);
    h->set_sample_sum(s.histogram->sum);
    for (const auto& b : s.histogram->buckets) {
      dto::Bucket* out = h->add_bucket();
      out->set_cumulative_count(b.cumulativeCount);
      out->set_upper_bound(b.upperBound);
    }
  } else if (type == ValueType::Counter) {
    m.mutable_counter()->set_value(s.value);
  } else {
    m.mutable_gauge()->set_value(s.value);
  }
}

// One message reused for every family: Clear keeps the metric and label
// objects and their string buffers, so after the largest family nothing
// is allocated any more.
class FamilyMessage {
 public:
  template <typename Family>
  void Fill(const Family& mf) {
    msg_.Clear();
    msg_.set_name(mf.desc->fqName);
    msg_.set_help(mf.desc->help);
    msg_.set_type(TypeOf(mf.type));
    const auto& entries = SamplesOf(mf);
    for (size_t i = 0; i < entries.size(); ++i) {
      detail::AskAhead(entries, i);
      AddMetric(mf.type, SampleOf(entries[i]));
    }
  }

  // The message behind its varint length.
  void AppendDelimited(std::string& out) const {
    const size_t size = msg_.ByteSizeLong();
    const size_t at = out.size();
    out.resize(at + CodedOutputStream::VarintSize64(size) + size);
    auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    msg_.SerializeWithCachedSizesToArray(p);
  }

 private:
  void AddMetric(ValueType type, const MetricSample& s) {
    dto::Metric* m = msg_.add_metric();
    if (s.desc.get() != orderFor_) {
      detail::SortedLabelOrder(*s.desc, order_);
      orderFor_ = s.desc.get();
    }
    for (uint32_t k : order_) {
      if (k >= s.labelValues.size()) continue;
      dto::LabelPair* lp = m->add_label();
      lp->set_name(s.desc->variableLabels[k]);
      lp->set_value(s.labelValues[k]);
    }
    SetValue(*m, type, s);
  }

  dto::MetricFamily msg_;
  std::vector<uint32_t> order_;
  const MetricDesc* orderFor_ = nullptr;
};

template <typename Family>
std::string EncodeWhole(const std::vector<Family>& families) {
  std::string out;
  out.reserve(EstimateSize(families));
  FamilyMessage msg;
  for (const auto& mf : families) {
    msg.Fill(mf);
    msg.AppendDelimited(out);
  }
  return out;
}

template <typename Family>
void EncodeInPieces(const std::vector<Family>& families, const PieceSink& piece) {
  std::string buf;
  buf.reserve(kStreamPiece + kStreamPiece / 4);
  FamilyMessage msg;
  for (const auto& mf : families) {
    msg.Fill(mf);
    msg.AppendDelimited(buf);
    if (buf.size() >= kStreamPiece) {
      piece(buf);
      buf.clear();
    }
  }
  if (!buf.empty()) piece(buf);
}

}  // namespace

std::string EncodeProtoDelimited(const std::vector<MetricFamily>& families) { return EncodeWhole(families); }

void StreamProtoDelimited(const std::vector<MetricFamily>& families, const PieceSink& piece) {
  EncodeInPieces(families, piece);
}

std::string detail::EncodeProtoDelimited(const std::vector<FamilyBuild>& families) { return EncodeWhole(families); }

void detail::StreamProtoDelimited(const std::vector<FamilyBuild>& families, const PieceSink& piece) {
  EncodeInPieces(families, piece);
}

}  // namespace corvath::prometheus
