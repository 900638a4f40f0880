#include "internal/metrics/collectors/volume/parser.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

Volume ReadVolume(object obj) {
  Volume vol;
  auto text = [&](std::string_view key, std::string& field) {
    if (auto v = core::JSONField(obj, key)) field = core::JSONString(*v).value_or("");
  };
  auto flag = [&](std::string_view key, bool& field) {
    if (auto v = core::JSONField(obj, key)) field = core::JSONBool(*v).value_or(false);
  };
  auto number = [&](std::string_view key, int64_t& field) {
    if (auto v = core::JSONField(obj, key)) {
      if (auto n = core::JSONNumber(*v)) field = core::TruncateToInt64(*n);
    }
  };
  text("Name", vol.Name);
  text("Driver", vol.Driver);
  text("Mountpoint", vol.MountPoint);
  text("Scope", vol.Scope);
  flag("Anonymous", vol.Anonymous);
  number("MountCount", vol.MountCount);
  flag("NeedsCopyUp", vol.NeedsCopyUp);
  number("LockNumber", vol.LockNumber);
  if (auto v = core::JSONField(obj, "CreatedAt")) {
    if (auto s = core::JSONString(*v)) vol.Created = core::ParseRFC3339(*s);
  }
  return vol;
}

// A JSON array whose elements are objects (or null, read as an empty volume);
// top-level null is an empty listing. Anything else is not a volume listing.
bool parseJSONOutput(std::string_view output, Status& status) {
  element doc;
  if (core::ParseJSON(output).get(doc) != simdjson::SUCCESS) return false;
  if (doc.is_null()) return true;
  simdjson::dom::array items;
  if (doc.get_array().get(items) != simdjson::SUCCESS) return false;
  for (element item : items) {
    if (!item.is_null() && item.type() != element_type::OBJECT) return false;
  }
  for (element item : items) {
    status.Volumes.push_back(item.is_null() ? Volume{} : ReadVolume(object(item)));
  }
  return true;
}

void parseTextOutput(std::string_view output, Status& status) {
  core::ForEachTableLine(output, "DRIVER", [&](std::string_view line) {
    if (auto vol = parseVolumeLine(line)) status.Volumes.push_back(std::move(*vol));
  });
}

}  // namespace

errors::Result<Volume> parseVolumeLine(std::string_view line) {
  auto fields = core::SplitFields(line);
  if (fields.size() < 2) return errors::Fail("insufficient fields in volume line");
  Volume vol;
  vol.Driver = fields[0];
  vol.Name = fields[1];
  return vol;
}

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  Status status;
  status.Timestamp = absl::Now();
  if (!parseJSONOutput(output, status)) {
    status.Volumes.clear();
    parseTextOutput(output, status);
  }
  return status;
}

}  // namespace corvath::metrics::volume
