/*
 * Turns the JSON of system info into four version texts and can cut two of them down to the part
 * worth reporting. A missing version is left empty rather than failing the reading. Status keeps
 * the texts as the engine gave them; the extract functions work on them later, when the collector
 * emits its samples.
 */
#include "internal/metrics/collectors/system/parser.h"

#include <fmt/format.h>

#include <initializer_list>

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
    // The last key must hold a string, the earlier ones objects: {"host", "conmon", "version"}
    // descends twice and reads the text at step 3.
    if (++step == path.size()) return std::string(core::JSONString(*value).value_or(""));
    if (value->get_object().get(current) != simdjson::SUCCESS) return "";
  }
  return "";
}

errors::Result<> parseJSONOutput(std::string_view output, Status& status) {
  core::JSONParser parser;
  element doc;
  if (auto err = core::ParseJSON(parser, output).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(simdjson::error_message(err));
  }
  // A JSON null counts as a good reading with all versions empty.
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

}  // namespace

std::string extractConmonVersion(std::string_view text) {
  constexpr std::string_view kPrefix = "conmon version ";
  if (!text.starts_with(kPrefix)) return std::string(text);
  std::string_view rest = text.substr(kPrefix.size());
  size_t comma = rest.find(',');
  // For "2.1.10, commit: abc" the comma is at 6, so the first six characters stay. Without a
  // comma, or with one at 0, the rest is kept whole.
  if (comma != std::string_view::npos && comma > 0) return std::string(rest.substr(0, comma));
  return std::string(rest);
}

// Without a newline find gives npos and substr returns the whole text.
std::string extractRuntimeVersion(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  Status status;
  status.Timestamp = absl::Now();
  if (auto parsed = parseJSONOutput(output, status); !parsed) {
    return errors::Fail(errors::Wrap(parsed.error(), "failed to parse system output"));
  }
  return status;
}

}  // namespace corvath::metrics::system
