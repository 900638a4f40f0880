#include "internal/metrics/collectors/pod/pod.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/engine.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "pod";
}  // namespace

Collector::Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout)
    : parser(std::move(parser)),
      logger(&logger),
      timeout(timeout),
      stateDesc(prometheus::NewDesc(
          prometheus::BuildFQName(kNamespace, kSubsystem, "state"),
          "Pods current state (-1=unknown,0=created,1=error,2=exited,3=paused,4=running,5=degraded,6=stopped)",
          {"id"})),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Pod information",
                                   {"id", "infra_id", "name"})),
      containersDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "containers"),
                                         "Number of containers in a pod", {"id"})),
      createdDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "created_seconds"),
                                      "Pods creation time in unixtime", {"id"})) {}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout) {
  return std::make_unique<Collector>(std::make_unique<defaultParser>(), logger, timeout);
}

void Collector::Describe(prometheus::DescSink& sink) const {
  sink.Send(stateDesc);
  sink.Send(infoDesc);
  sink.Send(containersDesc);
  sink.Send(createdDesc);
}

void Collector::Collect(prometheus::SampleSink& sink) const {
  if (auto result = CollectWithError(sink); !result) {
    logger->Error("Failed to collect pod metrics", {{"error", result.error()}});
  }
}

errors::Result<> Collector::CollectWithError(prometheus::SampleSink& sink) const {
  auto status = getPodStatus();
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to get pod status"));
  collectStateMetrics(sink, *status);
  collectInfoMetrics(sink, *status);
  collectContainersMetrics(sink, *status);
  collectCreatedMetrics(sink, *status);
  return {};
}

std::string Collector::Name() const { return fmt::format("{}_{}", kNamespace, kSubsystem); }

errors::Result<Status> Collector::getPodStatus() const {
  auto output = core::RunEngine("podman", {"pod", "ls", "--format", "json"}, timeout);
  if (!output) return errors::Fail(errors::Wrap(output.error(), "failed to execute podman pod ls command"));
  auto status = parser->Parse(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse pod output"));
  enrichPodDetails(*status);
  logger->Debug("Successfully parsed pod data", {{"pods_count", status->Pods.size()}});
  return status;
}

void Collector::enrichPodDetails(Status& status) const {
  const size_t count = status.Pods.size();
  for (size_t i = 0; i < count; ++i) {
    Pod& pod = status.Pods[i];
    // The tool would read such an ID as an option, so it is never passed on.
    if (pod.ID.starts_with("-")) {
      logger->Debug("Failed to inspect pod",
                    {{"error", errors::Error::New("pod ID begins with \"-\"; not passed to the engine")},
                     {"pod_id", pod.ID}});
      continue;
    }
    auto output = core::RunEngine("podman", {"pod", "inspect", pod.ID}, timeout);
    if (!output) {
      logger->Debug("Failed to inspect pod", {{"error", output.error()}, {"pod_id", pod.ID}});
      continue;
    }
    if (auto parsed = parseInspectOutput(*output, pod); !parsed) {
      logger->Debug("Failed to parse pod inspect output", {{"error", parsed.error()}, {"pod_id", pod.ID}});
    }
  }
}

void Collector::collectStateMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, *logger, stateDesc, static_cast<double>(pod.StateValue), {core::TruncateID(pod.ID)});
  }
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, *logger, infoDesc, 1,
                    {core::TruncateID(pod.ID), core::TruncateID(pod.InfraID), pod.Name});
  }
}

void Collector::collectContainersMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, *logger, containersDesc, static_cast<double>(pod.Containers), {core::TruncateID(pod.ID)});
  }
}

void Collector::collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Pod& pod : status.Pods) {
    core::SendGauge(sink, *logger, createdDesc, core::UnixSeconds(pod.Created), {core::TruncateID(pod.ID)});
  }
}

}  // namespace corvath::metrics::pod
