/*
 * Turns raw engine output into typed values and sends samples built from such values. JSON text
 * goes through ParseJSON, DecodeObjectArray hands out its objects, and the Read functions look a
 * key up with JSONField, check its type and copy the value out. Text tables are cut into fields by
 * TableFields instead. Objects and string views obtained from JSON point into the parser's memory,
 * and table fields point into the line, so both must be used before their owner changes or goes.
 */
#include "internal/metrics/collectors/core/util.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "pkg/format/format.h"

namespace corvath::metrics::core {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length is tested before the loop so that text[i] stays in range; a text that is too short
// gives false.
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
  // The size test stands before t[4], so the fixed indexes here and t[19] below are in range. 20
  // is the shortest accepted length: 19 characters up to the seconds, then "Z".
  if (!Digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2) || t[7] != '-' || !Digits(t, 8, 2) ||
      t[10] != 'T' || !Digits(t, 11, 2) || t[13] != ':' || !Digits(t, 14, 2) || t[16] != ':' || !Digits(t, 17, 2)) {
    return false;
  }
  if (t[17] == '6') return false;  // no leap seconds
  size_t pos = 19;
  if (t[pos] == '.') {
    // For "2024-01-02T03:04:05.123+02:00" start is 20 and pos stops at 23, which leaves the zone
    // "+02:00". A point with no digit after it leaves pos at start and is refused.
    size_t start = ++pos;
    while (pos < t.size() && IsDigit(t[pos])) ++pos;
    if (pos == start) return false;
  }
  std::string_view zone = t.substr(pos);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) && zone[3] == ':' &&
         Digits(zone, 4, 2);
}

}  // namespace

std::string TruncateID(std::string_view id) { return std::string(id.substr(0, 12)); }

std::optional<absl::Time> ParseRFC3339(std::string_view text) {
  // The shape test looks at digits and separators, not at their ranges: "2024-13-01T00:00:00Z"
  // passes it and is refused by absl::ParseTime for its month. Both steps are needed.
  if (!HasRFC3339Shape(text)) return std::nullopt;
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, absl::string_view(text.data(), text.size()), &t, &err)) return std::nullopt;
  return t;
}

double UnixSeconds(const std::optional<absl::Time>& t) {
  // The zero point in time, 0001-01-01 00:00:00 UTC, is the unset time: the
  // engine prints it for a time it does not know.
  static const absl::Time kZeroTime = absl::FromUnixSeconds(-62135596800);
  // Without the second test the unset time would come out as -62135596800 instead of 0.
  if (!t || *t == kZeroTime) return 0.0;
  return static_cast<double>(absl::ToUnixSeconds(*t));
}

int64_t TruncateToInt64(double v) {
  // NaN compares false with both bounds below, so it would reach the cast, which is undefined for
  // it.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits in int64_t, hence "<" here against ">=" for the upper bound.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

simdjson::simdjson_result<simdjson::dom::element> ParseJSON(JSONParser& parser, std::string_view output) {
  auto result = parser.parse(output.data(), output.size());
  // Valid output, and output broken in some other way, returns after this one parse; the cost of a
  // cleaned copy and a second parse falls on invalid UTF-8 alone.
  if (result.error() != simdjson::UTF8_ERROR) return result;
  std::string cleaned = format::ToValidUTF8(output);
  // The parser copies the input into its own padded buffer, so cleaned may go.
  return parser.parse(cleaned.data(), cleaned.size());
}

errors::Result<std::vector<std::optional<simdjson::dom::object>>> DecodeObjectArray(JSONParser& parser,
                                                                                   std::string_view output) {
  using simdjson::dom::element_type;
  simdjson::dom::element root;
  if (auto err = ParseJSON(parser, output).get(root)) return errors::Fail(simdjson::error_message(err));
  std::vector<std::optional<simdjson::dom::object>> items;
  if (root.type() == element_type::NULL_VALUE) return items;
  if (root.type() != element_type::ARRAY) {
    return errors::Fail(fmt::format("cannot read a JSON {} as an array of objects", JSONTypeName(root)));
  }
  simdjson::dom::array array = JSONArray(root);
  items.reserve(array.size());
  for (simdjson::dom::element e : array) {
    if (e.type() == element_type::NULL_VALUE) {
      // The null keeps its place, so items has one entry per array element and the caller can make
      // a default record for it.
      items.emplace_back(std::nullopt);
    } else if (e.type() == element_type::OBJECT) {
      items.emplace_back(JSONObject(e));
    } else {
      // One element of a wrong type fails the whole listing and discards the items gathered so
      // far, which is why AppendObjectListing can promise to append nothing on error.
      return errors::Fail(fmt::format("cannot read a JSON {} as an object", JSONTypeName(e)));
    }
  }
  return items;
}

const char* JSONTypeName(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

std::optional<std::string_view> JSONString(simdjson::dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

std::optional<double> JSONNumber(simdjson::dom::element value) {
  // The conversions below throw on a type mismatch, so each stands behind its own case. Integers
  // beyond 2^53 may be rounded: 18446744073709551615 becomes 18446744073709551616.0.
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
  // Of a key given twice the last counts, as with any decoded JSON object.
  std::optional<simdjson::dom::element> value;
  // The scan goes on after a match so that a later one overwrites it: {"a":1,"a":2} gives 2 for
  // "a". Each call walks the whole object, so reading several keys walks it several times.
  for (auto field : object) {
    if (field.key == key) value = field.value;
  }
  return value;
}

simdjson::dom::object JSONObject(simdjson::dom::element value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return {};
  return object;
}

simdjson::dom::array JSONArray(simdjson::dom::element value) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return {};
  return array;
}

bool ReadString(simdjson::dom::object object, std::string_view key, std::string& out) {
  auto value = JSONField(object, key);
  auto text = value ? JSONString(*value) : std::nullopt;
  if (!text) return false;
  // Copies the bytes out of the parser's memory, so out stays valid after the parser is used
  // again.
  out = *text;
  return true;
}

bool ReadBool(simdjson::dom::object object, std::string_view key, bool& out) {
  auto value = JSONField(object, key);
  auto flag = value ? JSONBool(*value) : std::nullopt;
  if (!flag) return false;
  out = *flag;
  return true;
}

bool ReadInt(simdjson::dom::object object, std::string_view key, int64_t& out) {
  auto value = JSONField(object, key);
  auto number = value ? JSONNumber(*value) : std::nullopt;
  if (!number) return false;
  // The number arrives as a double, so 3.9 is stored as 3, -3.9 as -3, and a value past the
  // int64_t range as its nearest limit.
  out = TruncateToInt64(*number);
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last non-blank is at 3, so the length is 3 - 2 + 1 = 2. The
  // second search cannot fail, since the first one found a character.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::vector<std::string_view> fields;
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    // In "a  bc" the first field ends at 1 and the next starts at 3; for "bc" no blank follows, so
    // the rest of the line is taken and pos becomes npos, ending the loop. Runs of blanks yield no
    // empty fields, and a blank line yields no fields at all.
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return fields;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters alone and does not depend on the locale; the bytes of multi-byte UTF-8
    // characters lie outside this range and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void SendSample(prometheus::SampleSink& sink, logger::Logger& logger, const prometheus::DescPtr& desc,
                prometheus::ValueType type, double value, std::vector<std::string> labelValues,
                std::string_view dropped) {
  // labelValues is moved from here, so the warning below must not use it; it names the metric and
  // the error instead.
  auto sample = prometheus::NewConstMetric(desc, type, value, std::move(labelValues));
  if (!sample) {
    logger.Warn(dropped, {{"metric", desc->fqName}, {"error", sample.error()}});
    return;
  }
  sink.Send(std::move(*sample));
}

void ReadTime(simdjson::dom::object object, std::string_view key, std::optional<absl::Time>& out, TimeForms forms) {
  auto value = JSONField(object, key);
  if (!value) return;
  // Text that is not a valid time leaves out unchanged and is not tried as a number. Numeric
  // seconds need TextOrSeconds and lose their fraction: 1700000000.9 is read as 1700000000.
  if (auto text = JSONString(*value)) {
    if (auto t = ParseRFC3339(*text)) out = t;
  } else if (forms == TimeForms::TextOrSeconds) {
    if (auto seconds = JSONNumber(*value)) out = absl::FromUnixSeconds(TruncateToInt64(*seconds));
  }
}

errors::Result<std::vector<std::string_view>> TableFields(std::string_view line, std::size_t count,
                                                          std::string_view kind) {
  auto fields = SplitFields(line);
  // Extra fields are kept, since a blank inside a column splits it into several; callers may index
  // up to count - 1 without a further check.
  if (fields.size() < count) return errors::Fail(fmt::format("insufficient fields in {} line", kind));
  return fields;
}

}  // namespace corvath::metrics::core
