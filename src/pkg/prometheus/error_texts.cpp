#include "pkg/prometheus/error_texts.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "pkg/format/format.h"
#include "pkg/prometheus/registry.h"

namespace corvath::prometheus {
namespace detail {
namespace {

// A string in the protobuf text form the reference client prints in its errors.
void AppendProtoString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid multi-byte sequences pass through; stray bytes are escaped.
      uint32_t rune;
      size_t n = format::DecodeRune(s, i, &rune);
      if (n > 1) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendProtoFloat(std::string& out, double v) {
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

std::string SampleText(const MetricSample& s, const std::vector<uint32_t>& order) {
  std::string out;
  for (uint32_t i : order) {
    if (i >= s.labelValues.size()) break;
    out += "label:{name:";
    AppendProtoString(out, s.desc->variableLabels[i]);
    out += " value:";
    AppendProtoString(out, s.labelValues[i]);
    out += "} ";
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

const char* KindName(ValueType t) { return t == ValueType::Counter ? "Counter" : "Gauge"; }

}  // namespace detail

std::string DescString(const MetricDesc& desc) {
  std::string labels;
  for (size_t i = 0; i < desc.variableLabels.size(); ++i) {
    if (i > 0) labels += ',';
    labels += desc.variableLabels[i];
  }
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     format::Quote(desc.fqName), format::Quote(desc.help), labels);
}

}  // namespace corvath::prometheus
