#include "internal/metrics/collectors/volume/volume.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/engine.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "volume";
}  // namespace

Collector::Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout)
    : parser(std::move(parser)),
      logger(&logger),
      timeout(timeout),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Volume information",
                                   {"driver", "mount_point", "name"})),
      createdDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "created_seconds"),
                                      "Volume creation time in unixtime", {"name"})) {}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout) {
  return std::make_unique<Collector>(std::make_unique<defaultParser>(), logger, timeout);
}

void Collector::Describe(prometheus::DescSink& sink) const {
  sink.Send(infoDesc);
  sink.Send(createdDesc);
}

void Collector::Collect(prometheus::SampleSink& sink) const {
  if (auto result = CollectWithError(sink); !result) {
    logger->Error("Failed to collect volume metrics", {{"error", result.error()}});
  }
}

errors::Result<> Collector::CollectWithError(prometheus::SampleSink& sink) const {
  auto status = getVolumeStatus();
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to get volume status"));
  collectInfoMetrics(sink, *status);
  collectCreatedMetrics(sink, *status);
  return {};
}

std::string Collector::Name() const { return fmt::format("{}_{}", kNamespace, kSubsystem); }

errors::Result<Status> Collector::getVolumeStatus() const {
  auto output = core::RunEngine("podman", {"volume", "ls", "--format", "json"}, timeout);
  if (!output) return errors::Fail(errors::Wrap(output.error(), "failed to execute podman volume ls command"));
  auto status = parser->Parse(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse volume output"));
  logger->Debug("Successfully parsed volume data", {{"volumes_count", status->Volumes.size()}});
  return status;
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Volume& vol : status.Volumes) {
    core::SendGauge(sink, *logger, infoDesc, 1, {vol.Driver, vol.MountPoint, vol.Name});
  }
}

void Collector::collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Volume& vol : status.Volumes) {
    core::SendGauge(sink, *logger, createdDesc, core::UnixSeconds(vol.Created), {vol.Name});
  }
}

}  // namespace corvath::metrics::volume
