#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "pkg/format/escape.h"
#include "pkg/format/format.h"
#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/gather.h"
#include "pkg/prometheus/label_order.h"
#include "pkg/prometheus/size_estimate.h"

namespace corvath::prometheus {

namespace {

using detail::SampleOf;
using detail::SamplesOf;

// The text format escapes `\` and line ends in help texts, and `"` too in
// label values; everything else goes out as it is.
constexpr format::EscapePolicy kHelpText{.named = format::kNamedBackslash | format::kNamedNewline};
constexpr format::EscapePolicy kLabelValue{
    .named = format::kNamedBackslash | format::kNamedNewline | format::kNamedQuote};

// Whole numbers below a million print as plain integers in the shortest
// form too; they are most samples (counts, sizes, info families), so they
// skip the general float path. Negative zero prints as 0, as the reference
// client writes it.
void AppendValue(std::string& out, double v) {
  if (v > -1e6 && v < 1e6 && v == std::trunc(v)) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, res.ptr - buf);
    return;
  }
  format::AppendFloat(out, v);
}

// An upper bound of the text's size, unless values need escaping. The
// gather adds it up for its families while it checks their samples.
size_t EstimateSize(const std::vector<MetricFamily>& families) {
  size_t total = 0;
  for (const auto& mf : families) {
    total += detail::TextHeadSize(*mf.desc);
    for (const auto& s : mf.samples) total += detail::TextSampleSize(s, mf.desc->fqName.size());
  }
  return total;
}

size_t EstimateSize(const std::vector<detail::FamilyBuild>& families) {
  size_t total = 0;
  for (const auto& mf : families) total += mf.textSize;
  return total;
}

// {a="x",b="y"} in label name order, le="..." last when given; nothing
// when there are no labels at all.
class LabelWriter {
 public:
  [[gnu::always_inline]] inline void Append(std::string& out, const MetricSample& s, const double* le) {
    if (s.labelValues.empty()) {
      if (!le) return;
      out += "{le=\"";
      format::AppendFloat(out, *le);
      out += "\"}";
      return;
    }
    if (s.desc.get() != preparedFor_) Prepare(*s.desc);
    if (s.labelValues.size() != order_.size()) return AppendUnmatched(out, s, le);
    // Each value follows its prepared prefix: {name=" for the first, then
    // ",name=", which also closes the value before; two appends a label.
    for (size_t i = 0; i < order_.size(); ++i) {
      out += prefixes_[i];
      format::AppendEscaped<kLabelValue>(out, s.labelValues[order_[i]]);
    }
    if (le) {
      out += "\",le=\"";
      format::AppendFloat(out, *le);
    }
    out += "\"}";
  }

 private:
  void Prepare(const MetricDesc& desc) {
    detail::SortedLabelOrder(desc, order_);
    prefixes_.resize(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) {
      prefixes_[i].assign(i == 0 ? "{" : "\",");
      prefixes_[i] += desc.variableLabels[order_[i]];
      prefixes_[i] += "=\"";
    }
    preparedFor_ = &desc;
  }

  // A sample built by hand whose values do not match its descriptor's
  // labels one to one: labels without a value, and values without a
  // label, are left out.
  void AppendUnmatched(std::string& out, const MetricSample& s, const double* le) {
    char sep = '{';
    for (uint32_t k : order_) {
      if (k >= s.labelValues.size()) continue;
      out += sep;
      out += s.desc->variableLabels[k];
      out += "=\"";
      format::AppendEscaped<kLabelValue>(out, s.labelValues[k]);
      out += '"';
      sep = ',';
    }
    if (le) {
      out += sep;
      out += "le=\"";
      format::AppendFloat(out, *le);
      out += '"';
      sep = ',';
    }
    if (sep == ',') out += '}';
  }

  std::vector<uint32_t> order_;
  std::vector<std::string> prefixes_;
  const MetricDesc* preparedFor_ = nullptr;
};

const char* TypeText(ValueType t) {
  switch (t) {
    case ValueType::Counter: return " counter\n";
    case ValueType::Histogram: return " histogram\n";
    case ValueType::Gauge: break;
  }
  return " gauge\n";
}

// Once per sample line: inlined, so a gauge or counter line pays nothing
// for the suffix and le it does not have.
[[gnu::always_inline]] inline void AppendLine(std::string& out, std::string_view name, std::string_view suffix,
                                              LabelWriter& labels, const MetricSample& s, double value,
                                              const double* le = nullptr) {
  out += name;
  if (!suffix.empty()) out += suffix;
  labels.Append(out, s, le);
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

void AppendHistogram(std::string& out, std::string_view name, LabelWriter& labels, const MetricSample& s) {
  const HistogramValue& h = *s.histogram;
  for (const auto& b : h.buckets) {
    AppendLine(out, name, "_bucket", labels, s, static_cast<double>(b.cumulativeCount), &b.upperBound);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  AppendLine(out, name, "_bucket", labels, s, static_cast<double>(h.count), &kInf);
  AppendLine(out, name, "_sum", labels, s, h.sum);
  AppendLine(out, name, "_count", labels, s, static_cast<double>(h.count));
}

// Whole: nothing drains, out is reserved once for all of it.
struct KeepWhole {
  static constexpr bool kDrains = false;
  void operator()(std::string&) const {}
};

// In pieces: out is handed on and emptied whenever it holds a piece.
struct HandOn {
  static constexpr bool kDrains = true;
  const PieceSink& piece;
  void operator()(std::string& out) const {
    if (out.size() < kStreamPiece) return;
    piece(out);
    out.clear();
  }
};

template <typename Family, typename Drain>
void AppendFamilies(std::string& out, const std::vector<Family>& families, const Drain& drain) {
  if constexpr (Drain::kDrains) {
    out.reserve(kStreamPiece + 4096);
  } else {
    out.reserve(out.size() + EstimateSize(families));
  }
  LabelWriter labels;
  for (const auto& mf : families) {
    const std::string& name = mf.desc->fqName;
    out += "# HELP ";
    out += name;
    out += ' ';
    format::AppendEscaped<kHelpText>(out, mf.desc->help);
    out += "\n# TYPE ";
    out += name;
    out += TypeText(mf.type);
    const auto& entries = SamplesOf(mf);
    for (size_t i = 0; i < entries.size(); ++i) {
      detail::AskAhead(entries, i);
      const MetricSample& s = SampleOf(entries[i]);
      if (s.histogram) {
        AppendHistogram(out, name, labels, s);
      } else {
        AppendLine(out, name, {}, labels, s, s.value);
      }
      drain(out);
    }
  }
}

}  // namespace

void AppendText(std::string& out, const std::vector<MetricFamily>& families) {
  AppendFamilies(out, families, KeepWhole{});
}

void detail::AppendText(std::string& out, const std::vector<FamilyBuild>& families) {
  AppendFamilies(out, families, KeepWhole{});
}

void detail::StreamText(const std::vector<FamilyBuild>& families, const PieceSink& piece) {
  std::string buf;
  AppendFamilies(buf, families, HandOn{piece});
  if (!buf.empty()) piece(buf);
}

std::string EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  AppendText(out, families);
  return out;
}

}  // namespace corvath::prometheus
