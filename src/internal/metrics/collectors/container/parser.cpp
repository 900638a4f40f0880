/*
 * Turns the container tool's output into Container records in passes that share those records.
 * Parse builds the list, from JSON or else from a text table; ParseStats then finds the records by
 * short ID and writes statistics into them; the inspection functions fill in health, sizes, limits
 * and the main process. The later passes add no records, so the listing has to come first. Which
 * statistics are read, under which key and in what text form, comes from the kStatistics table.
 * Statistics or inspection output that does not decode gives an error and leaves the records as
 * they were.
 */
#include "internal/metrics/collectors/container/parser.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/metrics/collectors/container/statistics.h"
#include "internal/metrics/collectors/core/util.h"
#include "pkg/format/duration.h"
#include "pkg/format/format.h"

namespace corvath::metrics::container {
namespace {

namespace dom = simdjson::dom;
using dom::element_type;
using core::JSONArray;
using core::JSONNumber;
using core::JSONObject;
using core::JSONString;
using core::ToLower;
using core::TruncateToInt64;

constexpr size_t kShortIDLength = 12;

// Only the engine's zero time becomes unset; 0 stays a real point in time, the start of 1970.
std::optional<int64_t> PointInTime(double unixSeconds) {
  int64_t s = TruncateToInt64(unixSeconds);
  if (s == kUnsetTime) return std::nullopt;
  return s;
}

// A decimal floating-point text with an optional sign, as the engine prints
// counts; nullopt when it does not read completely.
std::optional<double> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this check "+-5" would read as -5.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Both conditions are needed: for "12%" from_chars succeeds but stops at the percent sign, and
  // such a text must not count as 12.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

// Go's %v of a decoded JSON value: strings as they are, numbers in their
// shortest form, true/false, <nil>, [a b] and map[k:v] with sorted keys.
void AppendValueText(std::string& out, dom::element e) {
  switch (e.type()) {
    case element_type::STRING: out += e.get_string().value_unsafe(); break;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: format::AppendFloat(out, *JSONNumber(e)); break;
    case element_type::BOOL: out += e.get_bool().value_unsafe() ? "true" : "false"; break;
    case element_type::NULL_VALUE: out += "<nil>"; break;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (dom::element item : JSONArray(e)) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, item);
      }
      out += ']';
      break;
    }
    case element_type::OBJECT: {
      // The map gives the sorted key order, and insert_or_assign lets the last of two equal keys
      // win. Its views point into the parsed document, which outlives this call.
      std::map<std::string_view, dom::element> sorted;
      for (auto field : JSONObject(e)) sorted.insert_or_assign(field.key, field.value);
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueText(out, v);
      }
      out += ']';
      break;
    }
  }
}

std::string PortText(dom::array ports) {
  std::string text;
  for (dom::element item : ports) {
    if (item.type() != element_type::OBJECT) continue;
    std::optional<dom::element> hostIP, hostPort, containerPort, protocol;
    for (auto field : JSONObject(item)) {
      if (field.key == "host_ip") hostIP = field.value;
      else if (field.key == "host_port") hostPort = field.value;
      else if (field.key == "container_port") containerPort = field.value;
      else if (field.key == "protocol") protocol = field.value;
    }
    if (!hostPort || !containerPort || !protocol) continue;
    // The comma is written only once an entry is known to be complete, so skipped entries leave no
    // stray separators.
    if (!text.empty()) text += ',';
    if (hostIP && JSONString(*hostIP) != std::optional<std::string_view>("")) {
      AppendValueText(text, *hostIP);
    } else {
      text += "0.0.0.0";
    }
    text += ':';
    AppendValueText(text, *hostPort);
    text += "->";
    AppendValueText(text, *containerPort);
    text += '/';
    AppendValueText(text, *protocol);
  }
  return text;
}

// The listing keys read, in the order they are applied.
enum ListingKey {
  kId, kNames, kImage, kState, kPod, kPodName, kPorts, kCreated, kStartedAt, kExitedAt, kExitCode, kLabels, kKeys
};
// Indexed by ListingKey, so both lists must keep the same order: kNames is 1 and kListingKeys[1]
// is "Names". A key added to the enum alone would still compile, as the array would end in an
// empty name.
constexpr std::array<std::string_view, kKeys> kListingKeys = {"Id",        "Names",    "Image",    "State",
                                                              "Pod",       "PodName",  "Ports",    "Created",
                                                              "StartedAt", "ExitedAt", "ExitCode", "Labels"};

// The string-valued labels sorted by key; of a key given twice the last counts.
std::vector<std::pair<std::string, std::string>> ReadLabels(dom::object labels) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto field : labels) {
    if (auto value = JSONString(field.value)) out.emplace_back(field.key, *value);
  }
  // The sort must be stable: equal keys have to stay in document order for the loop below to find
  // the last one given.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto kept = out.begin();
  for (auto it = out.begin(); it != out.end(); ++it) {
    // Compacts in place by skipping an entry whose successor has the same key. From a=1, b=2, a=3
    // the sort gives a=1, a=3, b=2, and a=3, b=2 remain.
    if (std::next(it) != out.end() && std::next(it)->first == it->first) continue;
    // The test avoids moving a pair onto itself, which could lose its strings.
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  out.erase(kept, out.end());
  return out;
}

// Collects the values first and applies them afterwards, so the result does not depend on the
// order of keys in the entry. A value of the wrong type leaves the field at its default, and one
// bad field does not cost the container its record.
Container ReadListingEntry(dom::object obj, bool withLabels) {
  Container c;
  // Of a key given twice the last counts, as with any decoded JSON object.
  std::array<std::optional<dom::element>, kKeys> v;
  for (auto field : obj) {
    for (size_t k = 0; k < kKeys; ++k) {
      if (field.key == kListingKeys[k]) {
        v[k] = field.value;
        break;
      }
    }
  }
  // These two give nullopt both for an absent key and for a value of another type, so the
  // assignments below need a single test.
  auto str = [&](ListingKey k) { return v[k] ? JSONString(*v[k]) : std::nullopt; };
  auto num = [&](ListingKey k) { return v[k] ? JSONNumber(*v[k]) : std::nullopt; };

  if (auto s = str(kId)) c.ID = *s;
  if (v[kNames] && v[kNames]->type() == element_type::ARRAY) {
    dom::array names = JSONArray(*v[kNames]);
    if (names.size() > 0) {
      if (auto first = JSONString(names.at(0).value_unsafe())) c.Name = *first;
    }
  }
  if (auto s = str(kImage)) c.Image = *s;
  if (auto s = str(kState)) {
    c.Status = *s;
    c.Running = ToLower(*s) == "running";
    // The number, not the word, is what MayRun judges by later; a word parseStateToInt does not
    // know gives -1.
    c.State = defaultParser::parseStateToInt(*s);
  }
  if (auto s = str(kPod)) c.PodID = *s;
  if (auto s = str(kPodName)) c.PodName = *s;
  if (v[kPorts] && v[kPorts]->type() == element_type::ARRAY) c.Ports = PortText(JSONArray(*v[kPorts]));
  if (auto n = num(kCreated)) c.Created = PointInTime(*n);
  if (auto n = num(kStartedAt)) c.Started = PointInTime(*n);
  if (auto n = num(kExitedAt)) c.Exited = PointInTime(*n);
  if (auto n = num(kExitCode)) c.ExitCode = TruncateToInt64(*n);
  if (withLabels && v[kLabels] && v[kLabels]->type() == element_type::OBJECT) {
    c.Labels = ReadLabels(JSONObject(*v[kLabels]));
  }
  return c;
}

// "<a> / <b>" into two sizes, each set only when it reads.
// One side of a size pair "A / B"; none when the text is no pair or that
// side is no size.
std::optional<int64_t> SizeSide(std::string_view text, bool before) {
  constexpr std::string_view kSep = " / ";
  size_t at = text.find(kSep);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view a = text.substr(0, at), b = text.substr(at + kSep.size());
  // A second separator makes it unclear where the sides divide, so "1kB / 2kB / 3kB" gives neither
  // side. "1.5kB / 2MB" gives 1500 before and 2000000 after.
  if (b.find(kSep) != std::string_view::npos) return std::nullopt;
  auto n = defaultParser::parseSizeToBytes(before ? a : b);
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}

// The keys of the tool's statistics that the rows name, each once, and each
// row's among them; a row the tool does not give has count.
struct ToolKeys {
  std::array<std::string_view, std::size(kStatistics)> keys{};
  std::size_t count = 0;
  std::array<std::size_t, std::size(kStatistics)> keyOf{};
};

// Evaluated at compile time. Rows with the same toolKey share one slot, so ParseStats compares
// each JSON key with a distinct name only once, and keyOf leads from a row back to its slot.
constexpr ToolKeys MakeToolKeys() {
  ToolKeys t;
  for (std::size_t s = 0; s < std::size(kStatistics); ++s) {
    const std::string_view key = kStatistics[s].toolKey;
    std::size_t k = 0;
    while (k < t.count && t.keys[k] != key) ++k;
    if (!key.empty() && k == t.count) t.keys[t.count++] = key;
    t.keyOf[s] = k;
  }
  // This has to wait until count is final. A row without a key met when count was 2 got keyOf 2
  // above, and that slot may since have been given to a later row's key.
  for (std::size_t s = 0; s < std::size(kStatistics); ++s) {
    if (kStatistics[s].toolKey.empty()) t.keyOf[s] = t.count;
  }
  return t;
}

constexpr ToolKeys kToolKeys = MakeToolKeys();

// Statistic s of c from its text in the tool's statistics.
void ReadToolStatistic(const Statistic& s, std::string_view text, Container& c) {
  switch (s.toolText) {
    case ToolText::Decimal:
      if (auto n = ParseDecimal(text)) SetStatistic(s, c, *n);
      break;
    case ToolText::Duration:
      if (auto d = format::ParseDuration(text)) {
        // Whole seconds and the rest are converted apart, the rest as nanoseconds: "1.5s" becomes
        // 1 plus 500000000 / 1e9. The REST reading splits its nanoseconds the same way, so
        // changing one side alone could make the two sources differ in the last digits.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*d);
        SetStatistic(s, c, static_cast<double>(whole.count()) + static_cast<double>((*d - whole).count()) / 1e9);
      }
      break;
    case ToolText::SizeBefore:
    case ToolText::SizeAfter:
      if (auto n = SizeSide(text, s.toolText == ToolText::SizeBefore)) SetStatistic(s, c, *n);
      break;
  }
}

}  // namespace

// Makes the listing code of this unit's unnamed namespace available to the REST reading, so both
// sources fill a record by the same rules.
Container ReadListedContainer(simdjson::dom::object entry, bool withLabels) {
  return ReadListingEntry(entry, withLabels);
}

defaultParser::defaultParser(bool withLabels) : withLabels_(withLabels) {
  // parseContainerLine looks this pattern up by name and uses it without a check, so the entry
  // must exist. It matches anywhere in a field and respects case: "Up 2 hours" matches, "upstream"
  // does not.
  patterns.emplace("status", std::make_unique<RE2>("(?m)(Up|Exited|Created|Running|Stopped)"));
}

std::shared_ptr<Parser> NewParser() { return std::make_shared<defaultParser>(); }

// The parser may end with this call because the records hold their own copies of the texts, not
// views into the parsed JSON. Callers that read repeatedly can lend a parser to the other overload
// instead.
errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  core::JSONParser parser;
  return Parse(parser, output);
}

errors::Result<Status> defaultParser::Parse(core::JSONParser& parser, std::string_view output) const {
  Status status;
  status.Timestamp = std::chrono::system_clock::now();
  // A JSON failure is not reported: it only means that the output is tried as a table next.
  if (parseJSONOutput(parser, output, status)) return status;
  if (auto r = parseTextOutput(output, status); !r) {
    return errors::Fail(errors::Wrap(r.error(), "failed to parse container output"));
  }
  return status;
}

errors::Result<> defaultParser::parseJSONOutput(core::JSONParser& parser, std::string_view output,
                                                Status& status) const {
  return core::AppendObjectListing(parser, output, status.Containers,
                                   [this](dom::object entry) { return ReadListingEntry(entry, withLabels_); });
}

// A line that parseContainerLine refuses is passed over, so one malformed row does not cost the
// others. The result is a success even when no row could be read.
errors::Result<> defaultParser::parseTextOutput(std::string_view output, Status& status) const {
  core::ForEachTableLine(output, "CONTAINER", [&](std::string_view line) {
    if (auto c = parseContainerLine(line)) status.Containers.push_back(std::move(*c));
  });
  return {};
}

errors::Result<Container> defaultParser::parseContainerLine(std::string_view line) const {
  auto read = core::TableFields(line, 3, "container");
  if (!read) return errors::Fail(read.error());
  const auto& fields = *read;
  const RE2& status = *patterns.find("status")->second;
  auto matches = [&](std::string_view f) { return RE2::PartialMatch(f, status); };

  Container c;
  c.ID = fields[0];
  c.Image = fields[1];
  // The first field holding a status word decides, wherever it stands, since the number of columns
  // may vary. Without one, Status stays empty and Running false.
  for (std::string_view f : fields) {
    if (!matches(f)) continue;
    c.Status = f;
    const std::string lower = ToLower(f);
    c.Running = lower.find("up") != std::string::npos || lower.find("running") != std::string::npos;
    c.State = parseStateToInt(f);
    break;
  }
  // The first field from index 3 on without a status word is the name; when there is none, Name
  // stays empty.
  for (size_t i = 3; i < fields.size(); ++i) {
    if (!matches(fields[i])) {
      c.Name = fields[i];
      break;
    }
  }
  return c;
}

// Compares the whole word without regard to case: "Exited" gives 5, "exited (0)" gives -1. MayRun
// gets its numbers from this function too, so the two agree even if the table is renumbered.
int64_t defaultParser::parseStateToInt(std::string_view state) {
  static constexpr std::pair<std::string_view, int64_t> kStates[] = {
      {"created", 0}, {"initialized", 1}, {"running", 2}, {"stopped", 3},
      {"paused", 4},  {"exited", 5},      {"removing", 6}, {"stopping", 7},
  };
  const std::string lower = ToLower(state);
  for (const auto& [text, n] : kStates) {
    if (lower == text) return n;
  }
  return -1;
}

// Reads digits and dots as the number and takes the rest, in lower case, as the unit: "1.5KiB"
// gives 1536, "1.5kB" 1500. An empty text counts as 0, but one of spaces alone is an error.
errors::Result<int64_t> defaultParser::parseSizeToBytes(std::string_view text) {
  if (text.empty() || text == "0B") return 0;
  const std::string lower = ToLower(core::TrimSpace(text));
  // A sign is not part of the number, so "-5MB" stops at once with n 0 and fails.
  size_t n = 0;
  while (n < lower.size() && ((lower[n] >= '0' && lower[n] <= '9') || lower[n] == '.')) ++n;
  if (n == 0) return errors::Fail("no numeric value found");
  const std::string_view number = std::string_view(lower).substr(0, n);
  const std::string_view unit = std::string_view(lower).substr(n);

  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The scan above lets several dots through. In "1.2.3MB" from_chars stops at the second dot, and
  // the comparison with the end turns that into an error.
  if (ec != std::errc() || ptr != number.data() + number.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    auto cause = errors::Error::New(fmt::format("strconv.ParseFloat: parsing {}: {}", format::Quote(number), why));
    return errors::Fail(errors::Wrap(cause, fmt::format("failed to parse size number: {}", number)));
  }

  int steps = 0;
  double base = 1;
  // Single letters count as binary units: "1k" and "1KiB" give 1024, "1kB" gives 1000. Any other
  // unit leaves steps at 0, so "512B" stays 512.
  if (unit == "kb") steps = 1, base = 1000;
  else if (unit == "mb") steps = 2, base = 1000;
  else if (unit == "gb") steps = 3, base = 1000;
  else if (unit == "tb") steps = 4, base = 1000;
  else if (unit == "k" || unit == "kib") steps = 1, base = 1024;
  else if (unit == "m" || unit == "mib") steps = 2, base = 1024;
  else if (unit == "g" || unit == "gib") steps = 3, base = 1024;
  else if (unit == "t" || unit == "tib") steps = 4, base = 1024;
  // One multiplication at a time: 1.025MB must come out as 1025000.
  for (int i = 0; i < steps; ++i) value *= base;
  // The fraction of a byte is cut off, not rounded: "1.0006kB" gives 1000.
  return TruncateToInt64(value);
}

errors::Result<> defaultParser::ParseStats(std::string_view output, Status& status) const {
  core::JSONParser parser;
  return ParseStats(parser, output, status);
}

// Writes into the records already in status. Values that are absent or do not read keep what the
// record held, and a container the output does not mention is left untouched.
errors::Result<> defaultParser::ParseStats(core::JSONParser& parser, std::string_view output, Status& status) const {
  auto items = core::DecodeObjectArray(parser, output);
  if (!items) return errors::Fail(errors::Wrap(items.error(), "failed to parse stats JSON"));

  // The statistics name a container by its short ID; of two records with
  // the same short ID the later is found.
  std::unordered_map<std::string_view, Container*> byKey;
  byKey.reserve(status.Containers.size());
  for (auto& c : status.Containers) {
    // Both the key and the pointer refer into status.Containers, so nothing may be added to or
    // removed from that vector, nor an ID changed, while byKey is in use.
    byKey.insert_or_assign(std::string_view(c.ID).substr(0, kShortIDLength), &c);
  }

  for (const auto& obj : *items) {
    if (!obj) continue;
    std::optional<dom::element> id;
    std::array<std::optional<dom::element>, std::size(kStatistics)> texts;  // by key
    for (auto field : *obj) {
      if (field.key == "id") id = field.value;
      // The search ends at count because the slots beyond it are empty names, not keys.
      for (size_t k = 0; k < kToolKeys.count; ++k) {
        if (field.key == kToolKeys.keys[k]) {
          texts[k] = field.value;
          break;
        }
      }
    }
    auto idText = id ? JSONString(*id) : std::nullopt;
    if (!idText) continue;
    auto found = byKey.find(*idText);
    if (found == byKey.end()) continue;
    Container& c = *found->second;
    // Goes by rows rather than by keys, since one text can serve two rows: the sides of "A / B"
    // are two statistics under a single key.
    for (size_t s = 0; s < std::size(kStatistics); ++s) {
      const size_t k = kToolKeys.keyOf[s];
      if (k == kToolKeys.count || !texts[k]) continue;
      if (auto text = JSONString(*texts[k])) ReadToolStatistic(kStatistics[s], *text, c);
    }
  }
  return {};
}

namespace {

// Puts back what an earlier inspection set, so that a value missing from the new one does not
// survive from the old. Health goes to -1 rather than 0, because 0 means healthy.
void ForgetInspection(Container& container) {
  container.Health = -1;
  container.RootfsSize.reset();
  container.RwSize.reset();
  container.RestartCount.reset();
  container.OOMKilled.reset();
  container.CPULimitCores.reset();
  container.HealthFailingStreak.reset();
  container.MainPID = 0;
  container.CgroupPath.clear();
  container.ImageID.clear();
}

// Expects ForgetInspection to have run: the early returns leave Health at -1 and the failing
// streak unset, and that is the answer for a container without a readable health status.
void ReadState(dom::object state, Container& container) {
  if (auto oom = core::JSONField(state, "OOMKilled")) container.OOMKilled = core::JSONBool(*oom);
  if (auto pid = core::JSONField(state, "Pid")) container.MainPID = core::TruncateToInt64(core::JSONNumber(*pid).value_or(0));
  if (auto path = core::JSONField(state, "CgroupPath")) container.CgroupPath = core::JSONString(*path).value_or("");
  auto health = core::JSONField(state, "Health");
  if (!health || health->type() != dom::element_type::OBJECT) return;
  const dom::object h = core::JSONObject(*health);
  auto status = core::JSONField(h, "Status");
  auto text = status ? core::JSONString(*status) : std::nullopt;
  if (!text) return;
  container.Health = parseHealthStatus(*text);
  // An empty status is the engine's way of saying there is no health check.
  if (core::TrimSpace(*text).empty()) return;
  if (auto streak = core::JSONField(h, "FailingStreak")) {
    if (auto n = core::JSONNumber(*streak)) container.HealthFailingStreak = core::TruncateToInt64(*n);
  }
}

// The nano-CPUs setting when given, else quota over period; unset: unlimited.
std::optional<double> CPULimit(dom::object hostConfig) {
  auto number = [&](std::string_view key) {
    auto v = core::JSONField(hostConfig, key);
    return v ? core::JSONNumber(*v).value_or(0) : 0.0;
  };
  // NanoCpus 1500000000 gives 1.5 cores. A missing or zero setting falls through to the quota.
  if (const double nanos = number("NanoCpus"); nanos > 0) return nanos / 1e9;
  const double quota = number("CpuQuota"), period = number("CpuPeriod");
  // Quota 50000 over period 100000 gives 0.5 cores. A quota of 0 or below means no limit, and
  // testing the period avoids a division by zero.
  if (quota > 0 && period > 0) return quota / period;
  return std::nullopt;
}

}  // namespace

void ReadInspection(dom::object inspection, Container& container) {
  // Must come before anything is read, as the code below sets some fields only when the object has
  // them.
  ForgetInspection(container);
  std::optional<dom::element> state, sizeRootFs, sizeRw, restarts, hostConfig, image;
  for (auto field : inspection) {
    if (field.key == "State") state = field.value;
    else if (field.key == "SizeRootFs") sizeRootFs = field.value;
    else if (field.key == "SizeRw") sizeRw = field.value;
    else if (field.key == "RestartCount") restarts = field.value;
    else if (field.key == "HostConfig") hostConfig = field.value;
    else if (field.key == "Image") image = field.value;
  }
  if (auto id = image ? core::JSONString(*image) : std::nullopt) container.ImageID = std::string(*id);
  if (state && state->type() == dom::element_type::OBJECT) ReadState(core::JSONObject(*state), container);
  // Keeps unknown apart from zero: an absent or non-numeric value stays unset, while a given 0 is
  // stored as 0.
  auto integer = [](const std::optional<dom::element>& v) -> std::optional<int64_t> {
    auto n = v ? core::JSONNumber(*v) : std::nullopt;
    return n ? std::optional<int64_t>(core::TruncateToInt64(*n)) : std::nullopt;
  };
  container.RootfsSize = integer(sizeRootFs);
  container.RwSize = integer(sizeRw);
  container.RestartCount = integer(restarts);
  if (hostConfig && hostConfig->type() == dom::element_type::OBJECT) {
    container.CPULimitCores = CPULimit(core::JSONObject(*hostConfig));
  }
}

errors::Result<> parseInspectOutput(core::JSONParser& parser, std::string_view output, Container& container) {
  auto items = core::DecodeObjectArray(parser, output);
  if (!items) return errors::Fail(errors::Wrap(items.error(), "failed to parse inspect JSON"));
  if (items->empty()) return errors::Fail("empty inspect data");
  const auto& first = items->front();
  if (!first) {
    // A first item that holds no object counts as an inspection that tells nothing, so old values
    // are cleared; an empty list is an error and changes nothing.
    ForgetInspection(container);
    return {};
  }
  ReadInspection(*first, container);
  return {};
}

errors::Result<std::vector<bool>> mergeInspectOutput(core::JSONParser& parser, std::string_view output,
                                                     std::span<Container* const> containers) {
  auto items = core::DecodeObjectArray(parser, output);
  if (!items) return errors::Fail(errors::Wrap(items.error(), "failed to parse inspect JSON"));
  std::unordered_map<std::string_view, size_t> byID;
  byID.reserve(containers.size());
  // If two containers had the same ID, emplace would keep the first, and the second would be
  // reported as not found. The keys are views of the IDs, which stay valid because ReadInspection
  // does not write ID.
  for (size_t i = 0; i < containers.size(); ++i) byID.emplace(containers[i]->ID, i);
  std::vector<bool> merged(containers.size(), false);
  for (const auto& obj : *items) {
    if (!obj) continue;
    std::string id;
    if (!core::ReadString(*obj, "Id", id)) continue;
    auto found = byID.find(id);
    // Ignores objects nobody asked for, and a repeated one, so the first object for an ID counts.
    if (found == byID.end() || merged[found->second]) continue;
    ReadInspection(*obj, *containers[found->second]);
    merged[found->second] = true;
  }
  return merged;
}

// Rules out three states instead of listing the live ones, so paused, stopping and an unknown word
// (-1) still count as possibly running.
bool MayRun(const Container& c) {
  static const int64_t kCreated = defaultParser::parseStateToInt("created");
  static const int64_t kStopped = defaultParser::parseStateToInt("stopped");
  static const int64_t kExited = defaultParser::parseStateToInt("exited");
  return c.State != kCreated && c.State != kStopped && c.State != kExited;
}

// Ignores case and surrounding spaces, so " Healthy" gives 0. Any other word gives -1, the same
// value as for no status.
int64_t parseHealthStatus(std::string_view text) {
  const std::string lower = core::ToLower(core::TrimSpace(text));
  if (lower == "healthy") return 0;
  if (lower == "unhealthy") return 1;
  if (lower == "starting") return 2;
  return -1;
}


}  // namespace corvath::metrics::container
