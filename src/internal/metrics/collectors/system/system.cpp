/*
 * Turns the engine's info JSON into a Status of version texts, and sets out how each text becomes
 * a gauge sample with the version as its label. defaultParser::Parse stamps the time and lets
 * parseJSONOutput fill the texts; the conmon and runtime texts stay raw and are shortened only
 * when labels are built. ReusingSource stands in front of another source and shares its last good
 * reading between scrapes under a mutex.
 */
#include "internal/metrics/collectors/system/system.h"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::system {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// The string at the end of a path of object keys; empty when any step is
// missing or of another type.
std::string StringAt(object root, std::initializer_list<std::string_view> path) {
  object current = root;
  size_t step = 0;
  for (std::string_view key : path) {
    auto value = core::JSONField(current, key);
    if (!value) return "";
    // For the path host, conmon, version the first two keys descend into objects; at the third,
    // step is 3, the path's size, and the text is returned.
    if (++step == path.size()) return std::string(core::JSONString(*value).value_or(""));
    if (value->get_object().get(current) != simdjson::SUCCESS) return "";
  }
  // Reached only with an empty path, as the last key returns above.
  return "";
}

errors::Result<> parseJSONOutput(std::string_view output, Status& status) {
  // The parser owns the tree that doc and root point into; StringAt copies each text out, so
  // status does not depend on it.
  core::JSONParser parser;
  element doc;
  if (auto err = core::ParseJSON(parser, output).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(simdjson::error_message(err));
  }
  // A JSON null counts as a reading with nothing reported: the texts stay empty and no version
  // gets a sample.
  if (doc.is_null()) return {};
  object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("cannot read a JSON {} as an object", core::JSONTypeName(doc)));
  }
  status.APIVersion = StringAt(root, {"version", "APIVersion"});
  status.BuildahVersion = StringAt(root, {"host", "buildahVersion"});
  status.ConmonVersion = StringAt(root, {"host", "conmon", "version"});
  status.RuntimeVersion = StringAt(root, {"host", "ociRuntime", "version"});
  return {};
}

constexpr prometheus::ValueType kGauge = prometheus::ValueType::Gauge;

constexpr std::string_view kVersionNames[] = {"version"};

// A version the engine did not report has no sample.
std::optional<double> Reported(const std::string& version) {
  return version.empty() ? std::nullopt : std::optional<double>(1);
}

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Status> kFamilies[] = {
    {"api_version", "Podman system api version", kGauge,
     {kVersionNames, [](const Status& s) { return core::LabelValues(s.APIVersion); }}, 0,
     [](const Status& s) { return Reported(s.APIVersion); }},
    {"buildah_version", "Podman system buildahVer version", kGauge,
     {kVersionNames, [](const Status& s) { return core::LabelValues(s.BuildahVersion); }}, 1,
     [](const Status& s) { return Reported(s.BuildahVersion); }},
    {"conmon_version", "Podman system conmon version", kGauge,
     {kVersionNames, [](const Status& s) { return core::LabelValues(extractConmonVersion(s.ConmonVersion)); }}, 2,
     [](const Status& s) { return Reported(s.ConmonVersion); }},
    {"runtime_version", "Podman system runtime version", kGauge,
     {kVersionNames, [](const Status& s) { return core::LabelValues(extractRuntimeVersion(s.RuntimeVersion)); }}, 3,
     [](const Status& s) { return Reported(s.RuntimeVersion); }},
};

}  // namespace

std::string extractConmonVersion(std::string_view text) {
  constexpr std::string_view kPrefix = "conmon version ";
  if (!text.starts_with(kPrefix)) return std::string(text);
  std::string_view rest = text.substr(kPrefix.size());
  size_t comma = rest.find(',');
  // For "conmon version 2.1.10, commit: abc" the comma is at 6 in rest, giving "2.1.10". A comma
  // at 0 would give an empty version, so rest is then returned whole.
  if (comma != std::string_view::npos && comma > 0) return std::string(rest.substr(0, comma));
  return std::string(rest);
}

// Without a newline find gives npos, and substr then takes the whole text.
std::string extractRuntimeVersion(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  Status status;
  status.Timestamp = absl::Now();
  if (auto parsed = parseJSONOutput(output, status); !parsed) {
    return errors::Fail(errors::Wrap(parsed.error(), "failed to parse system output"));
  }
  return status;
}

const core::KindDefinition<Status> kKind{
    .subsystem = "system",
    .families = kFamilies,
    .records = nullptr,  // the reading is the one record
    .countField = "",
    .parsedLine = "Successfully parsed system data",
};

ReusingSource::ReusingSource(std::shared_ptr<const Source> inner, std::chrono::nanoseconds ttl,
                             std::shared_ptr<clock::Clock> clock)
    : inner_(std::move(inner)), ttl_(ttl), clock_(std::move(clock)) {}

errors::Result<Status> ReusingSource::Read(const core::ScrapeContext& ctx) const {
  // A ttl of zero or less turns reuse off; neither the lock nor the clock is touched.
  if (ttl_ <= std::chrono::nanoseconds::zero()) return inner_->Read(ctx);
  {
    std::lock_guard lock(mu_);
    if (kept_ && clock_->Since(kept_->at) < ttl_) return kept_->status;
  }
  // Asked outside the lock: a slow engine must not hold up a scrape that
  // finds a fresh reading meanwhile. Two scrapes may both ask; the later
  // good reading is kept.
  const clock::TimePoint asked = clock_->Now();
  // Age counts from before this call: with a ttl of 60s and a read that takes 5s, the reading is
  // reused for about 55s after it arrives.
  auto status = inner_->Read(ctx);
  if (status) {
    std::lock_guard lock(mu_);
    kept_ = Kept{*status, asked};
  }
  return status;
}

}  // namespace corvath::metrics::system
