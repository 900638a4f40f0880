/*
 * Builds the text fragments that gather errors are made of: samples, label value lists, type names
 * and descriptors. The functions keep no state and append to a string they return, so they can be
 * called in any order.
 */
#include "pkg/prometheus/error_texts.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "pkg/format/escape.h"
#include "pkg/format/format.h"
#include "pkg/prometheus/registry.h"

namespace corvath::prometheus {
namespace detail {
namespace {

// A string in the protobuf text form the reference client prints in its
// errors: C escapes, other controls in short hex, valid multi-byte sequences
// as they are and stray bytes escaped.
constexpr format::EscapePolicy kProtoString{
    .quoted = true,
    .named = format::kNamedQuote | format::kNamedBackslash | format::kNamedNewline | format::kNamedReturn |
             format::kNamedTab,
    .controls = format::ControlHex::kShort,
    .invalidAsHex = true};

void AppendProtoString(std::string& out, std::string_view s) { format::AppendEscaped<kProtoString>(out, s); }

void AppendProtoFloat(std::string& out, double v) {
  // NaN is the only value unequal to itself.
  if (v != v) {
    out += "nan";
  } else if (v == std::numeric_limits<double>::infinity()) {
    out += "inf";
  } else if (v == -std::numeric_limits<double>::infinity()) {
    out += "-inf";
  } else {
    format::AppendFloat(out, v);
  }
}

}  // namespace

// Needs a sample with a descriptor, and an order holding indices into its variableLabels. With
// labels b, a and order 1, 0, label a is printed first.
std::string SampleText(const MetricSample& s, const std::vector<uint32_t>& order) {
  std::string out;
  for (uint32_t i : order) {
    // Keeps the read below in range when values are too few; the first index without a value ends
    // the list.
    if (i >= s.labelValues.size()) break;
    out += "label:{name:";
    AppendProtoString(out, s.desc->variableLabels[i]);
    out += " value:";
    AppendProtoString(out, s.labelValues[i]);
    out += "} ";
  }
  if (s.type == ValueType::Histogram) {
    out += "histogram:{";
    // A histogram sample without data still gives a readable text, "histogram:{}".
    if (s.histogram) {
      out += fmt::format("sample_count:{} sample_sum:", s.histogram->count);
      AppendProtoFloat(out, s.histogram->sum);
    }
    out += '}';
    return out;
  }
  out += s.type == ValueType::Counter ? "counter:{value:" : "gauge:{value:";
  AppendProtoFloat(out, s.value);
  out += '}';
  return out;
}

std::string GoStringSlice(const std::vector<std::string>& values) {
  std::string out = "[]string{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += format::Quote(values[i]);
  }
  out += '}';
  return out;
}

const char* KindName(ValueType t) {
  switch (t) {
    case ValueType::Counter: return "Counter";
    case ValueType::Histogram: return "Histogram";
    // Gauge shares the final return with values outside the enumeration.
    case ValueType::Gauge: break;
  }
  return "Gauge";
}

}  // namespace detail

std::string DescString(const MetricDesc& desc) {
  std::string labels;
  for (size_t i = 0; i < desc.variableLabels.size(); ++i) {
    if (i > 0) labels += ',';
    labels += desc.variableLabels[i];
  }
  // Doubled braces print as single ones: labels a and b give variableLabels: {a,b}, in declared
  // order. constLabels is fixed text and prints as empty.
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     format::Quote(desc.fqName), format::Quote(desc.help), labels);
}

}  // namespace corvath::prometheus
