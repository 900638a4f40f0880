/*
 * Reads the REST service's JSON answers into the same Container records that the tool's output
 * fills. ReadRestListing creates the records through the shared listing code, MergeRestStats then
 * adds statistics to those with a matching ID, and ReadRestInspection hands a single object to the
 * shared inspection code. The kStatistics table decides which key feeds which field and how its
 * value is read. The JSON objects passed around are views into the parser's memory, so the parser
 * has to outlive their use, whereas the finished records stand on their own.
 */
#include "internal/metrics/collectors/container/rest.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "internal/metrics/collectors/container/statistics.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::container {
namespace {

namespace dom = simdjson::dom;

std::optional<dom::element> Field(dom::object obj, std::string_view key) { return core::JSONField(obj, key); }

int64_t IntAt(dom::object obj, std::string_view key) {
  int64_t v = 0;
  core::ReadInt(obj, key, v);
  return v;
}

// Whole seconds plus the fraction, as the tool's duration texts are read, so
// both sources give the very same double for the same nanoseconds.
double SecondsFromNanos(dom::object obj, std::string_view key) {
  auto v = Field(obj, key);
  if (!v) return 0;
  uint64_t nanos = 0;
  // Negative numbers and fractions are no uint64 and take this way; a value that is no number
  // counts as 0.
  if (v->get_uint64().get(nanos) != simdjson::SUCCESS) return core::JSONNumber(*v).value_or(0) / 1e9;
  constexpr uint64_t kPerSecond = 1'000'000'000;
  // 1500000000 gives 1 plus 0.5, that is 1.5.
  return static_cast<double>(nanos / kPerSecond) + static_cast<double>(nanos % kPerSecond) / 1e9;
}

// The service gives "Created" as RFC 3339 text where the tool gives Unix
// seconds; the zero time stays unset, as the tool's -62135596800 does.
void ReadCreatedText(dom::object entry, Container& c) {
  auto created = Field(entry, "Created");
  auto text = created ? core::JSONString(*created) : std::nullopt;
  // Without a text, the value ReadListedContainer may have read from a number stays.
  if (!text) return;
  auto t = core::ParseRFC3339(*text);
  if (!t) return;
  const int64_t seconds = absl::ToUnixSeconds(*t);
  c.Created = seconds == kUnsetTime ? std::nullopt : std::optional<int64_t>(seconds);
}

// Sums stop at the int64 range, as one count read from the answer does.
void Add(int64_t& sum, int64_t v) {
  if (__builtin_add_overflow(sum, v, &sum)) {
    // The builtin leaves the wrapped value in sum, so it is replaced. Only a positive v can
    // overflow upwards, hence its sign picks the limit.
    sum = v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// Podman 5 adds per-interface counts; the sums are what the families mean.
void ReadInterfaces(dom::object stats, Container& c) {
  auto network = Field(stats, "Network");
  if (!network || !network->is_object()) return;
  // Calls f with the field and JSON key of each InterfaceSum row, so clearing and adding cover the
  // same fields.
  auto eachSum = [&](auto&& f) {
    for (const Statistic& s : kStatistics) {
      if (s.restValue != RestValue::InterfaceSum) continue;
      std::visit(
          [&](auto field) {
            // The variant also holds members of other types, for which a call taking int64_t&
            // would not compile.
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(c.*field)>, int64_t>) f(c.*field, s.restKey);
          },
          s.field);
    }
  };
  // Clearing first keeps a repeated reading from adding to the last one: interfaces with 100 and
  // 50 give 150 each time. An answer without a Network object has already returned and keeps its
  // values.
  eachSum([](int64_t& sum, std::string_view) { sum = 0; });
  for (auto nic : core::JSONObject(*network)) {
    if (!nic.value.is_object()) continue;
    dom::object counts = core::JSONObject(nic.value);
    eachSum([&](int64_t& sum, std::string_view key) { Add(sum, IntAt(counts, key)); });
  }
}

void ReadStats(dom::object stats, Container& c) {
  for (const Statistic& s : kStatistics) {
    switch (s.restValue) {
      case RestValue::Number:
        if (auto v = Field(stats, s.restKey)) {
          if (auto n = core::JSONNumber(*v)) SetStatistic(s, c, *n);
        }
        break;
      case RestValue::Int:
        if (int64_t n = 0; core::ReadInt(stats, s.restKey, n)) SetStatistic(s, c, n);
        break;
      case RestValue::Nanoseconds:
        // Unlike the two cases above, a missing key sets 0 here instead of keeping the old value.
        SetStatistic(s, c, SecondsFromNanos(stats, s.restKey));
        break;
      case RestValue::InterfaceSum:
        break;
    }
  }
  ReadInterfaces(stats, c);
}

// The returned object lives in parser's memory: it is valid only until parser reads its next
// document or is destroyed.
errors::Result<dom::object> DecodeObject(core::JSONParser& parser, std::string_view answer, std::string_view what) {
  dom::element doc;
  if (auto err = core::ParseJSON(parser, answer).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("failed to parse {} JSON: {}", what, simdjson::error_message(err)));
  }
  dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("{} is a JSON {}, not an object", what, core::JSONTypeName(doc)));
  }
  return obj;
}

}  // namespace

errors::Result<Status> ReadRestListing(std::string_view answer) {
  core::JSONParser parser;
  return ReadRestListing(parser, answer);
}

errors::Result<Status> ReadRestListing(core::JSONParser& parser, std::string_view answer, bool withLabels) {
  Status status;
  status.Timestamp = std::chrono::system_clock::now();
  auto entries = core::DecodeObjectArray(parser, answer);
  if (!entries) return errors::Fail(errors::Wrap(entries.error(), "failed to parse container listing"));
  // The listing has the tool's JSON shape but for "Created".
  status.Containers.reserve(entries->size());
  for (const auto& entry : *entries) {
    // Added before the check, so an item that is no object still yields a default record and the
    // count equals the number of items.
    Container& c = status.Containers.emplace_back();
    if (!entry) continue;
    c = ReadListedContainer(*entry, withLabels);
    // Has to follow the assignment above, which would overwrite Created.
    ReadCreatedText(*entry, c);
  }
  return status;
}

errors::Result<> MergeRestStats(std::string_view answer, Status& status) {
  core::JSONParser parser;
  return MergeRestStats(parser, answer, status);
}

errors::Result<> MergeRestStats(core::JSONParser& parser, std::string_view answer, Status& status) {
  auto root = DecodeObject(parser, answer, "stats");
  if (!root) return errors::Fail(root.error());
  // The service can report a failure inside a well-formed answer, so this is looked at before the
  // list.
  if (auto err = Field(*root, "Error")) {
    if (auto text = core::JSONString(*err); text && !text->empty()) {
      return errors::Fail(fmt::format("the stats answer reports an error: {}", *text));
    }
  }
  auto list = Field(*root, "Stats");
  if (!list || !(list->is_array() || list->is_null())) return errors::Fail("stats answer without a \"Stats\" array");
  // A null list means no statistics, which is a success that changes nothing.
  if (list->is_null()) return {};

  std::unordered_map<std::string_view, Container*> byID;
  byID.reserve(status.Containers.size());
  // Matches by the whole ID, not the 12 characters the tool's statistics use. The map points into
  // status.Containers, which must not grow or shrink meanwhile.
  for (auto& c : status.Containers) byID.insert_or_assign(c.ID, &c);
  for (dom::element item : core::JSONArray(*list)) {
    if (!item.is_object()) continue;
    dom::object stats = core::JSONObject(item);
    auto id = Field(stats, "ContainerID");
    auto text = id ? core::JSONString(*id) : std::nullopt;
    if (!text) continue;
    if (auto found = byID.find(*text); found != byID.end()) ReadStats(stats, *found->second);
  }
  return {};
}

errors::Result<> ReadRestInspection(core::JSONParser& parser, std::string_view answer, Container& container) {
  auto obj = DecodeObject(parser, answer, "inspect");
  // Returning here leaves the container as it was, since ReadInspection clears the old values only
  // once it runs.
  if (!obj) return errors::Fail(obj.error());
  ReadInspection(*obj, container);
  return {};
}

}  // namespace corvath::metrics::container
