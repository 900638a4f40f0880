#pragma once

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

// Small pieces every engine collector needs in the same form: label IDs,
// engine time texts, JSON value checks, the text-table walk and sample sending.
namespace corvath::metrics::core {

// The first 12 bytes of id, or id itself when it is not longer.
std::string TruncateID(std::string_view id);

// An RFC 3339 date-time with "Z" or a numeric offset, optionally with a
// fraction of a second; nullopt when text is not one.
std::optional<absl::Time> ParseRFC3339(std::string_view text);

// Whole Unix seconds of t (rounded down), 0 when t is unset.
double UnixSeconds(const std::optional<absl::Time>& t);

// v with its fraction dropped; values beyond the int64 range are clamped to
// it so that a huge engine number can never be undefined behaviour.
int64_t TruncateToInt64(double v);

// Parses output with this thread's JSON parser. Invalid UTF-8 inside the
// output is replaced by U+FFFD first, as generic JSON readers do, so that one
// odd byte in a name does not turn valid JSON into a text-table reading.
// The element stays valid until the next ParseJSON on this thread.
simdjson::simdjson_result<simdjson::dom::element> ParseJSON(std::string_view output);

// Typed look-ups: a value of another JSON type counts as absent.
std::optional<std::string_view> JSONString(simdjson::dom::element value);
std::optional<double> JSONNumber(simdjson::dom::element value);  // any JSON number, as a double
std::optional<bool> JSONBool(simdjson::dom::element value);
std::optional<simdjson::dom::element> JSONField(simdjson::dom::object object, std::string_view key);

// Splits line into fields at runs of white space.
std::vector<std::string_view> SplitFields(std::string_view line);

// Text-table walk: splits output at "\n", trims each piece, skips empty pieces
// and those starting with header, and calls onLine with every other one.
template <typename OnLine>
void ForEachTableLine(std::string_view output, std::string_view header, OnLine&& onLine) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  while (true) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    size_t first = line.find_first_not_of(kSpace);
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
      if (!line.starts_with(header)) onLine(line);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
}

std::string ToLower(std::string_view text);

// Builds a gauge sample and sends it; a sample whose label values cannot be
// exposed (not valid UTF-8) is left out with a warning so the rest of the
// scrape is still served.
void SendGauge(prometheus::SampleSink& sink, logger::Logger& logger, const prometheus::DescPtr& desc, double value,
               std::vector<std::string> labelValues);

}  // namespace corvath::metrics::core
