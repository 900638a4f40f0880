#include "internal/metrics/collectors/volume/volume.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "volume";
}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector(kSubsystem, logger, std::move(source)),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Volume information",
                                   {"driver", "mount_point", "name"})),
      createdDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "created_seconds"),
                                      "Volume creation time in unixtime", {"name"})) {
  SetDescs({infoDesc, createdDesc});
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(core::Tool(std::move(tool), timeout)), logger);
}

void Collector::LogReading(const Status& status) const {
  Log().Debug("Successfully parsed volume data", {{"volumes_count", status.Volumes.size()}});
}

void Collector::Emit(prometheus::SampleSink& sink, const Status& status) const {
  collectInfoMetrics(sink, status);
  collectCreatedMetrics(sink, status);
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Volume& vol : status.Volumes) {
    core::SendGauge(sink, Log(), infoDesc, 1, {vol.Driver, vol.MountPoint, vol.Name});
  }
}

void Collector::collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Volume& vol : status.Volumes) {
    core::SendGauge(sink, Log(), createdDesc, core::UnixSeconds(vol.Created), {vol.Name});
  }
}

}  // namespace corvath::metrics::volume
