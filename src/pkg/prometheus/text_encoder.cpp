#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "pkg/format/escape.h"
#include "pkg/format/format.h"
#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/label_order.h"

namespace corvath::prometheus {

namespace {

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

// An upper bound of the text's size, unless values need escaping.
size_t EstimateSize(const std::vector<MetricFamily>& families) {
  size_t total = 0;
  for (const auto& mf : families) {
    const auto& name = mf.desc->fqName;
    total += 2 * name.size() + mf.desc->help.size() + 32;
    for (const auto& s : mf.samples) {
      total += name.size() + 28;  // space, value, newline, braces
      for (size_t k = 0; k < s.labelValues.size(); ++k) {
        total += s.desc->variableLabels[k].size() + s.labelValues[k].size() + 4;
      }
    }
  }
  return total;
}

}  // namespace

void AppendText(std::string& out, const std::vector<MetricFamily>& families) {
  out.reserve(out.size() + EstimateSize(families));
  std::vector<uint32_t> order;
  const MetricDesc* orderFor = nullptr;
  for (const auto& mf : families) {
    const std::string& name = mf.desc->fqName;
    out += "# HELP ";
    out += name;
    out += ' ';
    format::AppendEscaped<kHelpText>(out, mf.desc->help);
    out += "\n# TYPE ";
    out += name;
    out += mf.type == ValueType::Counter ? " counter\n" : " gauge\n";
    for (const auto& s : mf.samples) {
      out += name;
      if (!s.labelValues.empty()) {
        if (s.desc.get() != orderFor) {
          detail::SortedLabelOrder(*s.desc, order);
          orderFor = s.desc.get();
        }
        char sep = '{';
        for (uint32_t k : order) {
          if (k >= s.labelValues.size()) continue;
          out += sep;
          out += s.desc->variableLabels[k];
          out += "=\"";
          format::AppendEscaped<kLabelValue>(out, s.labelValues[k]);
          out += '"';
          sep = ',';
        }
        if (sep == ',') out += '}';
      }
      out += ' ';
      AppendValue(out, s.value);
      out += '\n';
    }
  }
}

std::string EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  AppendText(out, families);
  return out;
}

}  // namespace corvath::prometheus
