#include <google/protobuf/io/coded_stream.h>

#include <cstdint>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/gather.h"
#include "pkg/prometheus/label_order.h"
#include "pkg/prometheus/size_estimate.h"
#include "pkg/prometheus/metrics.pb.h"

namespace corvath::prometheus {

namespace {

namespace dto = io::prometheus::client;
using detail::SampleOf;
using detail::SamplesOf;
using google::protobuf::io::CodedOutputStream;

// Near the encoded size, so that the output is allocated once. The gather
// adds it up for its families while it checks their samples.
size_t EstimateSize(const std::vector<MetricFamily>& families) {
  size_t estimate = 0;
  for (const auto& mf : families) {
    estimate += detail::ProtoHeadSize(*mf.desc);
    for (const auto& s : mf.samples) estimate += detail::ProtoSampleSize(s);
  }
  return estimate;
}

size_t EstimateSize(const std::vector<detail::FamilyBuild>& families) {
  size_t estimate = 0;
  for (const auto& mf : families) estimate += mf.protoSize;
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

// A family is written as its head (name, help, type) and then each metric
// as the repeated field it is, which are the bytes the whole message
// serializes to: one small metric message is filled, sized and written at
// a time, and stays in the cache, where a family of 10,000 metrics built
// whole would not. Clear keeps the label objects and their string
// buffers, so after the first metric little is allocated.
class FamilyMessage {
 public:
  // The family behind its varint length.
  template <typename Family>
  void AppendDelimited(const Family& mf, std::string& out) {
    head_.Clear();
    head_.set_name(mf.desc->fqName);
    head_.set_help(mf.desc->help);
    head_.set_type(TypeOf(mf.type));
    metrics_.clear();
    const auto& entries = SamplesOf(mf);
    for (size_t i = 0; i < entries.size(); ++i) {
      detail::AskAhead(entries, i);
      Fill(mf.type, SampleOf(entries[i]));
      AppendField(kMetricTag, metric_, metrics_);
    }
    const size_t headSize = head_.ByteSizeLong();
    const size_t size = headSize + metrics_.size();
    const size_t at = out.size();
    out.resize(at + CodedOutputStream::VarintSize64(size) + headSize);
    auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    head_.SerializeWithCachedSizesToArray(p);
    out += metrics_;
  }

 private:
  // MetricFamily's field 4, length-delimited.
  static constexpr uint8_t kMetricTag = 4 << 3 | 2;

  static void AppendField(uint8_t tag, const google::protobuf::MessageLite& msg, std::string& out) {
    const size_t size = msg.ByteSizeLong();
    const size_t at = out.size();
    out.resize(at + 1 + CodedOutputStream::VarintSize64(size) + size);
    auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
    *p++ = tag;
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    msg.SerializeWithCachedSizesToArray(p);
  }

  void Fill(ValueType type, const MetricSample& s) {
    metric_.Clear();
    if (s.desc.get() != orderFor_) {
      detail::SortedLabelOrder(*s.desc, order_);
      orderFor_ = s.desc.get();
    }
    for (uint32_t k : order_) {
      if (k >= s.labelValues.size()) continue;
      dto::LabelPair* lp = metric_.add_label();
      lp->set_name(s.desc->variableLabels[k]);
      lp->set_value(s.labelValues[k]);
    }
    SetValue(metric_, type, s);
  }

  dto::MetricFamily head_;
  dto::Metric metric_;
  std::string metrics_;
  std::vector<uint32_t> order_;
  const MetricDesc* orderFor_ = nullptr;
};

template <typename Family>
std::string EncodeWhole(const std::vector<Family>& families) {
  std::string out;
  out.reserve(EstimateSize(families));
  FamilyMessage msg;
  for (const auto& mf : families) msg.AppendDelimited(mf, out);
  return out;
}

template <typename Family>
void EncodeInPieces(const std::vector<Family>& families, const PieceSink& piece) {
  std::string buf;
  buf.reserve(kStreamPiece + kStreamPiece / 4);
  FamilyMessage msg;
  for (const auto& mf : families) {
    msg.AppendDelimited(mf, buf);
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
