#include "internal/metrics/collectors/pod/pod.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "pod";
}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector(kSubsystem, logger, std::move(source)),
      stateDesc(prometheus::NewDesc(
          prometheus::BuildFQName(kNamespace, kSubsystem, "state"),
          "Pods current state (-1=unknown,0=created,1=error,2=exited,3=paused,4=running,5=degraded,6=stopped)",
          {"id"})),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Pod information",
                                   {"id", "infra_id", "name"})),
      containersDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "containers"),
                                         "Number of containers in a pod", {"id"})),
      createdDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "created_seconds"),
                                      "Pods creation time in unixtime", {"id"})) {
  SetDescs({stateDesc, infoDesc, containersDesc, createdDesc});
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(std::make_shared<ToolSource>(core::Tool(std::move(tool), timeout), logger), logger);
}

void Collector::LogReading(const Status& status) const {
  Log().Debug("Successfully parsed pod data", {{"pods_count", status.Pods.size()}});
}

void Collector::Emit(prometheus::SampleSink& sink, const Status& status) const {
  collectStateMetrics(sink, status);
  collectInfoMetrics(sink, status);
  collectContainersMetrics(sink, status);
  collectCreatedMetrics(sink, status);
}

void Collector::collectStateMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, Log(), stateDesc, static_cast<double>(pod.StateValue), {core::TruncateID(pod.ID)});
  }
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, Log(), infoDesc, 1, {core::TruncateID(pod.ID), core::TruncateID(pod.InfraID), pod.Name});
  }
}

void Collector::collectContainersMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, Log(), containersDesc, static_cast<double>(pod.Containers), {core::TruncateID(pod.ID)});
  }
}

void Collector::collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, Log(), createdDesc, core::UnixSeconds(pod.Created), {core::TruncateID(pod.ID)});
  }
}

}  // namespace corvath::metrics::pod
