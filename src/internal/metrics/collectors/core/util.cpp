#include "internal/metrics/collectors/core/util.h"

#include <cmath>
#include <limits>

#include "pkg/format/format.h"

namespace corvath::metrics::core {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Digits(std::string_view text, size_t pos, size_t count) {
  if (text.size() < pos + count) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

// The strict RFC 3339 shape: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
// Abseil's parser is more lenient (lower-case t and z, surrounding blanks,
// longer years), which the engine never prints and we do not accept.
bool HasRFC3339Shape(std::string_view t) {
  if (!Digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' || !Digits(t, 8, 2) ||
      t[10] != 'T' || !Digits(t, 11, 2) || t[13] != ':' || !Digits(t, 14, 2) || t[16] != ':' || !Digits(t, 17, 2)) {
    return false;
  }
  if (t[17] == '6') return false;  // no leap seconds
  size_t pos = 19;
  if (t[pos] == '.') {
    size_t start = ++pos;
    while (pos < t.size() && IsDigit(t[pos])) ++pos;
    if (pos == start) return false;
  }
  std::string_view zone = t.substr(pos);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) && zone[3] == ':' &&
         Digits(zone, 4, 2);
}

// Each byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len > 1 && (i + len > in.size() || !format::ValidUTF8(in.substr(i, len)))) len = 0;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string TruncateID(std::string_view id) { return std::string(id.substr(0, 12)); }

std::optional<absl::Time> ParseRFC3339(std::string_view text) {
  if (!HasRFC3339Shape(text)) return std::nullopt;
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, absl::string_view(text.data(), text.size()), &t, &err)) return std::nullopt;
  return t;
}

double UnixSeconds(const std::optional<absl::Time>& t) {
  return t ? static_cast<double>(absl::ToUnixSeconds(*t)) : 0.0;
}

int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

simdjson::simdjson_result<simdjson::dom::element> ParseJSON(std::string_view output) {
  thread_local simdjson::dom::parser parser;
  auto result = parser.parse(output.data(), output.size());
  if (result.error() != simdjson::UTF8_ERROR) return result;
  std::string cleaned = ReplaceInvalidUTF8(output);
  // The parser copies the input into its own padded buffer, so cleaned may go.
  return parser.parse(cleaned.data(), cleaned.size());
}

std::optional<std::string_view> JSONString(simdjson::dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

std::optional<double> JSONNumber(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(int64_t(value));
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(uint64_t(value));
    case simdjson::dom::element_type::DOUBLE:
      return double(value);
    default:
      return std::nullopt;
  }
}

std::optional<bool> JSONBool(simdjson::dom::element value) {
  bool b = false;
  if (value.get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
  return b;
}

std::optional<simdjson::dom::element> JSONField(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::vector<std::string_view> fields;
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return fields;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void SendGauge(prometheus::SampleSink& sink, logger::Logger& logger, const prometheus::DescPtr& desc, double value,
               std::vector<std::string> labelValues) {
  auto sample = prometheus::NewConstMetric(desc, prometheus::ValueType::Gauge, value, std::move(labelValues));
  if (!sample) {
    logger.Warn("Skipping sample with invalid label values", {{"metric", desc->fqName}, {"error", sample.error()}});
    return;
  }
  sink.Send(std::move(*sample));
}

}  // namespace corvath::metrics::core
