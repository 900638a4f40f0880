/*
 * Supplies the volume parts that the shared listing parser and kind collector are built from.
 * kFormat says how one record is read, by ReadVolume from a JSON object or by parseVolumeLine from
 * a table row; kKind says how a record becomes gauge samples. Both point at Status::Volumes, so
 * the two work on the same list.
 */
#include "internal/metrics/collectors/volume/volume.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {
namespace {

Volume ReadVolume(simdjson::dom::object obj) {
  Volume vol;
  core::ReadString(obj, "Name", vol.Name);
  core::ReadString(obj, "Driver", vol.Driver);
  // The JSON key has a lower-case p, unlike the field.
  core::ReadString(obj, "Mountpoint", vol.MountPoint);
  core::ReadString(obj, "Scope", vol.Scope);
  core::ReadBool(obj, "Anonymous", vol.Anonymous);
  core::ReadInt(obj, "MountCount", vol.MountCount);
  core::ReadBool(obj, "NeedsCopyUp", vol.NeedsCopyUp);
  core::ReadInt(obj, "LockNumber", vol.LockNumber);
  core::ReadTime(obj, "CreatedAt", vol.Created);
  return vol;
}

constexpr prometheus::ValueType kGauge = prometheus::ValueType::Gauge;

constexpr std::string_view kInfoNames[] = {"driver", "mount_point", "name"};
constexpr std::string_view kNameNames[] = {"name"};
// The order follows kInfoNames, as values pair with names by position.
constexpr core::LabelSet<Volume> kInfo{kInfoNames, [](const Volume& v) {
  return core::LabelValues(v.Driver, v.MountPoint, v.Name);
}};
constexpr core::LabelSet<Volume> kByName{kNameNames, [](const Volume& v) { return core::LabelValues(v.Name); }};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Volume> kFamilies[] = {
    {"info", "Volume information", kGauge, kInfo, 0, core::One<Volume>},
    {"created_seconds", "Volume creation time in unixtime", kGauge, kByName, 1,
     [](const Volume& v) -> std::optional<double> { return core::UnixSeconds(v.Created); }},
};

}  // namespace

errors::Result<Volume> parseVolumeLine(std::string_view line) {
  // The 2 covers the two columns read below; reading a further column means raising it.
  auto read = core::TableFields(line, 2, "volume");
  if (!read) return errors::Fail(read.error());
  const auto& fields = *read;
  // A table row gives driver and name alone, so the other members keep their defaults and Created
  // stays unset.
  Volume vol;
  vol.Driver = fields[0];
  vol.Name = fields[1];
  return vol;
}

const core::ListingFormat<Status, Volume> kFormat{
    .records = &Status::Volumes,
    .readObject = ReadVolume,
    .tableHeader = "DRIVER",
    .readLine = parseVolumeLine,
    .kind = "volume",
};

const core::KindDefinition<Status, Volume> kKind{
    .subsystem = "volume",
    .families = kFamilies,
    .records = &Status::Volumes,
    .countField = "volumes_count",
    .parsedLine = "Successfully parsed volume data",
};

}  // namespace corvath::metrics::volume
