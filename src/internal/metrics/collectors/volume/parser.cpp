/*
 * Reads a volume listing into Status, from JSON objects or from the text table. Parse hands both
 * readers to core::ReadJSONOrTable, while ReadJSONListing takes the JSON path alone for callers
 * that must not accept a table. The table yields only driver and name, so the other fields keep
 * their defaults there.
 */
#include "internal/metrics/collectors/volume/parser.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {
namespace {

using simdjson::dom::object;

Volume ReadVolume(object obj) {
  Volume vol;
  core::ReadString(obj, "Name", vol.Name);
  core::ReadString(obj, "Driver", vol.Driver);
  core::ReadString(obj, "Mountpoint", vol.MountPoint);
  core::ReadString(obj, "Scope", vol.Scope);
  core::ReadBool(obj, "Anonymous", vol.Anonymous);
  core::ReadInt(obj, "MountCount", vol.MountCount);
  core::ReadBool(obj, "NeedsCopyUp", vol.NeedsCopyUp);
  core::ReadInt(obj, "LockNumber", vol.LockNumber);
  // A missing or non-string CreatedAt leaves Created unset, and the volume is still listed.
  if (auto v = core::JSONField(obj, "CreatedAt")) {
    if (auto s = core::JSONString(*v)) vol.Created = core::ParseRFC3339(*s);
  }
  return vol;
}


void parseTextOutput(std::string_view output, Status& status) {
  core::ForEachTableLine(output, "DRIVER", [&](std::string_view line) {
    // A line with fewer than two fields is dropped without failing the listing.
    if (auto vol = parseVolumeLine(line)) status.Volumes.push_back(std::move(*vol));
  });
}

}  // namespace

errors::Result<Volume> parseVolumeLine(std::string_view line) {
  auto fields = core::SplitFields(line);
  if (fields.size() < 2) return errors::Fail("insufficient fields in volume line");
  Volume vol;
  // The table puts the driver first: "local data" gives Driver local and Name data.
  vol.Driver = fields[0];
  vol.Name = fields[1];
  return vol;
}

errors::Result<Status> defaultParser::ReadJSONListing(std::string_view output) const {
  core::JSONParser parser;
  return core::ReadObjectListing(parser, output, &Status::Volumes, ReadVolume);
}

errors::Result<Status> defaultParser::Parse(std::string_view output) const {
  return core::ReadJSONOrTable<Status>(output, [this](std::string_view json) { return ReadJSONListing(json); },
                                       parseTextOutput);
}

}  // namespace corvath::metrics::volume
