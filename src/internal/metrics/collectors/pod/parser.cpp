/*
 * Reads pod listings and completes the pods from inspect output. Parse picks JSON or the text
 * table, and either way the status word is lower-cased and given its number by getPodStateValue.
 * Inspection comes second, since it fills pods that already exist: parseInspectOutput handles one
 * pod, mergeInspectOutput matches many by ID, and both write through ApplyInspection. The
 * overloads that take a JSONParser work on the caller's, the others make one for the call.
 */
#include "internal/metrics/collectors/pod/parser.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Built once, on the first call, and only read afterwards. The keys are lower-case, so callers
// lower-case the word first; std::less<> lets a string_view be looked up without building a
// string.
const std::map<std::string, int64_t, std::less<>>& StateTable() {
  static const std::map<std::string, int64_t, std::less<>> table = {
      {"unknown", -1}, {"created", 0}, {"error", 1},    {"exited", 2},
      {"paused", 3},   {"running", 4}, {"degraded", 5}, {"stopped", 6},
  };
  return table;
}

Pod ReadListedPod(object obj) {
  Pod pod;
  core::ReadString(obj, "Id", pod.ID);
  core::ReadString(obj, "Name", pod.Name);
  core::ReadString(obj, "InfraId", pod.InfraID);
  if (auto v = core::JSONField(obj, "Status")) {
    if (auto status = core::JSONString(*v)) {
      pod.State = core::ToLower(*status);
      // "Running" becomes "running" and gets the value 4.
      pod.StateValue = getPodStateValue(pod.State);
    }
  }
  auto listed = core::JSONField(obj, "Containers");
  // An array is counted even when it is empty, giving 0; the separate number is consulted only
  // when there is no array.
  if (listed && listed->is_array()) {
    pod.Containers = static_cast<int64_t>(core::JSONArray(*listed).size());
  } else {
    core::ReadInt(obj, "NumberOfContainers", pod.Containers);
  }
  // Some engine versions print Unix seconds in listings.
  core::ReadTime(obj, "Created", pod.Created, core::TimeForms::TextOrSeconds);
  return pod;
}

void parseTextOutput(std::string_view output, Status& status) {
  core::ReadTableLines(output, "POD ID", status.Pods, parsePodLine);
}

}  // namespace

int64_t getPodStateValue(std::string_view state) {
  const auto& table = StateTable();
  auto it = table.find(state);
  // -1 therefore stands both for the word "unknown" and for a word the table lacks.
  return it == table.end() ? -1 : it->second;
}

errors::Result<Pod> parsePodLine(std::string_view line) {
  auto read = core::TableFields(line, 3, "pod");
  if (!read) return errors::Fail(read.error());
  const auto& fields = *read;
  // The infra container, container count and creation time keep their defaults here, as this
  // reader takes nothing but the first three columns.
  Pod pod;
  pod.ID = fields[0];
  pod.Name = fields[1];
  pod.State = core::ToLower(fields[2]);
  pod.StateValue = getPodStateValue(pod.State);
  return pod;
}

namespace {

// Infra container and count are replaced only when the inspection holds a string and an array for
// them; otherwise the listed values stay. The infra ID is shortened here, unlike in the listing.
void ApplyInspection(object obj, Pod& pod) {
  if (auto v = core::JSONField(obj, "InfraContainerID")) {
    if (auto id = core::JSONString(*v)) pod.InfraID = core::TruncateID(*id);
  }
  auto listed = core::JSONField(obj, "Containers");
  if (listed && listed->is_array()) pod.Containers = static_cast<int64_t>(core::JSONArray(*listed).size());
  core::ReadTime(obj, "Created", pod.Created);
}

}  // namespace

errors::Result<> parseInspectOutput(core::JSONParser& parser, std::string_view output, Pod& pod) {
  element doc;
  if (auto err = core::ParseJSON(parser, output).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(simdjson::error_message(err));
  }
  // A JSON null counts as success and leaves the pod as it was. The failures around it also return
  // before the pod is touched.
  if (doc.is_null()) return {};
  object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("pod inspect output is a JSON {}, not an object",
                                    doc.is_array() ? "array" : "scalar"));
  }
  ApplyInspection(obj, pod);
  return {};
}

errors::Result<std::vector<bool>> mergeInspectOutput(core::JSONParser& parser, std::string_view output,
                                                     std::vector<Pod>& pods) {
  element doc;
  if (auto err = core::ParseJSON(parser, output).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(simdjson::error_message(err));
  }
  // Objects are gathered before any is applied, so an entry of the wrong type fails the call with
  // all pods still unchanged. Null entries are skipped.
  std::vector<object> inspected;
  if (doc.is_object()) {
    inspected.push_back(core::JSONObject(doc));
  } else if (doc.is_array()) {
    for (element e : core::JSONArray(doc)) {
      if (e.is_object()) inspected.push_back(core::JSONObject(e));
      else if (!e.is_null()) return errors::Fail(fmt::format("cannot read a JSON {} as a pod", core::JSONTypeName(e)));
    }
  } else if (!doc.is_null()) {
    return errors::Fail(fmt::format("cannot read a JSON {} as pods", core::JSONTypeName(doc)));
  }
  // The keys are views of the pods' own IDs. They stay valid because ApplyInspection does not
  // write ID and the vector is not resized. For pods with equal IDs, emplace keeps the first
  // index.
  std::unordered_map<std::string_view, size_t> byID;
  for (size_t i = 0; i < pods.size(); ++i) byID.emplace(pods[i].ID, i);
  std::vector<bool> merged(pods.size(), false);
  for (object obj : inspected) {
    auto id = core::JSONField(obj, "Id");
    auto text = id ? core::JSONString(*id) : std::nullopt;
    auto found = text ? byID.find(*text) : byID.end();
    // Skips objects with no readable ID, with an ID that was not asked for, or for a pod already
    // filled, so the first object for a pod wins.
    if (found == byID.end() || merged[found->second]) continue;
    ApplyInspection(obj, pods[found->second]);
    merged[found->second] = true;
  }
  // Flags follow the order of pods, not of the output: for pods a, b, c and an output holding c
  // then a, the result is true, false, true.
  return merged;
}

errors::Result<Status> defaultParser::ReadJSONListing(std::string_view output) const {
  core::JSONParser parser;
  return ReadJSONListing(parser, output);
}

errors::Result<Status> defaultParser::ReadJSONListing(core::JSONParser& parser, std::string_view output) const {
  return core::ReadObjectListing(parser, output, &Status::Pods, ReadListedPod);
}

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  core::JSONParser parser;
  return Parse(parser, output);
}

errors::Result<Status> defaultParser::Parse(core::JSONParser& parser, std::string_view output) const {
  // Only the JSON path uses the lent parser; the table path does without it.
  return core::ReadJSONOrTable<Status>(
      output, [&](std::string_view json) { return ReadJSONListing(parser, json); }, parseTextOutput);
}

}  // namespace corvath::metrics::pod
