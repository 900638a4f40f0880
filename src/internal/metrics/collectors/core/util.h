#pragma once

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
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

// Whole Unix seconds of t (rounded down), 0 when t is unset or is the zero
// point in time, 0001-01-01 00:00:00 UTC.
double UnixSeconds(const std::optional<absl::Time>& t);

// v with its fraction dropped; values beyond the int64 range are clamped to
// it so that a huge engine number can never be undefined behaviour.
int64_t TruncateToInt64(double v);

// A JSON parser and the memory it grows to. An engine's readings lend theirs
// from its ParserPool; a caller that parses once may make its own. One
// thread at a time.
using JSONParser = simdjson::dom::parser;

// Parses output with parser. Invalid UTF-8 inside the output is replaced by
// U+FFFD first, as generic JSON readers do, so that one odd byte in a name
// does not turn valid JSON into a text-table reading. The element stays
// valid until parser parses again or goes.
simdjson::simdjson_result<simdjson::dom::element> ParseJSON(JSONParser& parser, std::string_view output);

// Decodes output (through ParseJSON) as a JSON array whose elements are
// objects or null; a null element is kept as nullopt and a top-level null is
// an empty array. Anything else is an error. The objects stay valid as long
// as the element of ParseJSON does.
errors::Result<std::vector<std::optional<simdjson::dom::object>>> DecodeObjectArray(JSONParser& parser,
                                                                                   std::string_view output);

// Decodes a listing with DecodeObjectArray and appends read(object) for every
// element, a default Record for a null one. Nothing is appended on error.
template <typename Record, typename Read>
errors::Result<> AppendObjectListing(JSONParser& parser, std::string_view output, std::vector<Record>& records,
                                     Read&& read) {
  auto items = DecodeObjectArray(parser, output);
  if (!items) return errors::Fail(items.error());
  records.reserve(records.size() + items->size());
  for (const auto& obj : *items) records.push_back(obj ? read(*obj) : Record{});
  return {};
}

// As above, with a parser of its own for this one listing.
template <typename Record, typename Read>
errors::Result<> AppendObjectListing(std::string_view output, std::vector<Record>& records, Read&& read) {
  JSONParser parser;
  return AppendObjectListing(parser, output, records, std::forward<Read>(read));
}

// A JSON listing read into the records field of a Status stamped now.
template <typename Status, typename Record, typename Read>
errors::Result<Status> ReadObjectListing(JSONParser& parser, std::string_view output,
                                         std::vector<Record> Status::*records, Read&& read) {
  Status status;
  status.Timestamp = absl::Now();
  if (auto r = AppendObjectListing(parser, output, status.*records, std::forward<Read>(read)); !r) {
    return errors::Fail(r.error());
  }
  return status;
}

// A tool listing: JSON first (readJSON), the text table (readTable, which
// cannot fail) when it is not JSON; stamped with when the reading began.
template <typename Status, typename ReadJSON, typename ReadTable>
errors::Result<Status> ReadJSONOrTable(std::string_view output, ReadJSON&& readJSON, ReadTable&& readTable) {
  const absl::Time began = absl::Now();
  errors::Result<Status> status = readJSON(output);
  if (!status) {
    status = Status{};
    readTable(output, *status);
  }
  status->Timestamp = began;
  return status;
}

// "array", "object", "string", "bool", "null" or "number", for error texts.
const char* JSONTypeName(simdjson::dom::element value);

// Typed look-ups: a value of another JSON type counts as absent.
std::optional<std::string_view> JSONString(simdjson::dom::element value);
std::optional<double> JSONNumber(simdjson::dom::element value);  // any JSON number, as a double
std::optional<bool> JSONBool(simdjson::dom::element value);
// The value given for key; of a key given twice the last counts, as with any
// decoded JSON object.
std::optional<simdjson::dom::element> JSONField(simdjson::dom::object object, std::string_view key);

// The object or array value holds, by value, so that a loop over it never
// refers to a temporary; value's type must have been checked.
simdjson::dom::object JSONObject(simdjson::dom::element value);
simdjson::dom::array JSONArray(simdjson::dom::element value);

// Typed field reads: out is set when object has key with a value of the
// wanted type and left alone otherwise; the result says whether it was set.
bool ReadString(simdjson::dom::object object, std::string_view key, std::string& out);
bool ReadBool(simdjson::dom::object object, std::string_view key, bool& out);
// Any JSON number, its fraction dropped (see TruncateToInt64).
bool ReadInt(simdjson::dom::object object, std::string_view key, int64_t& out);

// text without leading and trailing white space (" \t\n\r\v\f").
std::string_view TrimSpace(std::string_view text);

// Splits line into fields at runs of white space.
std::vector<std::string_view> SplitFields(std::string_view line);
// The fields of a line of the text table of kind, when it has at least
// count; else "insufficient fields in <kind> line".
errors::Result<std::vector<std::string_view>> TableFields(std::string_view line, std::size_t count,
                                                          std::string_view kind);

// Text-table walk: splits output at "\n", trims each piece, skips empty pieces
// and those starting with header, and calls onLine with every other one.
template <typename OnLine>
void ForEachTableLine(std::string_view output, std::string_view header, OnLine&& onLine) {
  while (true) {
    size_t end = output.find('\n');
    std::string_view line = TrimSpace(output.substr(0, end));
    if (!line.empty() && !line.starts_with(header)) onLine(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
}

// The records of a text table: every line but the heading read with
// readLine; a line it cannot read is left out.
template <typename Record, typename ReadLine>
void ReadTableLines(std::string_view output, std::string_view header, std::vector<Record>& records,
                    ReadLine&& readLine) {
  ForEachTableLine(output, header, [&](std::string_view line) {
    if (auto record = readLine(line)) records.push_back(std::move(*record));
  });
}

// How the engine writes a time: RFC 3339 text, or also Unix seconds.
enum class TimeForms { Text, TextOrSeconds };
// The time of key into out when object gives one in forms; anything else
// leaves out as it was.
void ReadTime(simdjson::dom::object object, std::string_view key, std::optional<absl::Time>& out,
              TimeForms forms = TimeForms::Text);

std::string ToLower(std::string_view text);

// The warning line of a sample left out for its label values.
inline constexpr std::string_view kSkippedSample = "Skipping sample with invalid label values";

// Builds a sample and sends it; a sample whose label values cannot be
// exposed (not valid UTF-8) is left out and logged at warning with the
// message dropped, so the rest of the scrape is still served.
void SendSample(prometheus::SampleSink& sink, logger::Logger& logger, const prometheus::DescPtr& desc,
                prometheus::ValueType type, double value, std::vector<std::string> labelValues,
                std::string_view dropped = kSkippedSample);

}  // namespace corvath::metrics::core
