#include "internal/metrics/collectors/volume/volume.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {
namespace {

constexpr prometheus::ValueType G = prometheus::ValueType::Gauge;

constexpr std::string_view kInfoNames[] = {"driver", "mount_point", "name"};
constexpr std::string_view kNameNames[] = {"name"};
constexpr core::LabelSet<Volume> kInfo{kInfoNames, [](const Volume& v) {
  return core::LabelValues(v.Driver, v.MountPoint, v.Name);
}};
constexpr core::LabelSet<Volume> kByName{kNameNames, [](const Volume& v) { return core::LabelValues(v.Name); }};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Volume> kFamilies[] = {
    {"info", "Volume information", G, kInfo, 0, core::One<Volume>},
    {"created_seconds", "Volume creation time in unixtime", G, kByName, 1,
     [](const Volume& v) -> std::optional<double> { return core::UnixSeconds(v.Created); }},
};

}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector("volume", logger, std::move(source), kFamilies) {}

void Collector::Send(const Status& status, prometheus::SampleSink& sink) const {
  Log().Debug("Successfully parsed volume data", {{"volumes_count", status.Volumes.size()}});
  Emit(status.Volumes, sink);
}

}  // namespace corvath::metrics::volume
