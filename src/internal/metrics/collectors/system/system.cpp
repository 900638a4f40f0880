#include "internal/metrics/collectors/system/system.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/engine.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::system {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "system";

prometheus::DescPtr VersionDesc(std::string_view name, std::string help) {
  return prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, name), std::move(help), {"version"});
}
}  // namespace

Collector::Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout)
    : parser(std::move(parser)),
      logger(&logger),
      timeout(timeout),
      apiVersionDesc(VersionDesc("api_version", "Podman system api version")),
      buildahVersionDesc(VersionDesc("buildah_version", "Podman system buildahVer version")),
      conmonVersionDesc(VersionDesc("conmon_version", "Podman system conmon version")),
      runtimeVersionDesc(VersionDesc("runtime_version", "Podman system runtime version")) {}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout) {
  return std::make_unique<Collector>(std::make_unique<defaultParser>(), logger, timeout);
}

void Collector::Describe(prometheus::DescSink& sink) const {
  sink.Send(apiVersionDesc);
  sink.Send(buildahVersionDesc);
  sink.Send(conmonVersionDesc);
  sink.Send(runtimeVersionDesc);
}

void Collector::Collect(prometheus::SampleSink& sink) const {
  if (auto result = CollectWithError(sink); !result) {
    logger->Error("Failed to collect system metrics", {{"error", result.error()}});
  }
}

errors::Result<> Collector::CollectWithError(prometheus::SampleSink& sink) const {
  auto status = getSystemStatus();
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to get system status"));
  collectVersionMetrics(sink, *status);
  return {};
}

std::string Collector::Name() const { return fmt::format("{}_{}", kNamespace, kSubsystem); }

errors::Result<Status> Collector::getSystemStatus() const {
  auto output = core::RunEngine("podman", {"system", "info", "--format", "json"}, timeout);
  if (!output) return errors::Fail(errors::Wrap(output.error(), "failed to execute podman system info command"));
  auto status = parser->Parse(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse system output"));
  logger->Debug("Successfully parsed system data");
  return status;
}

void Collector::collectVersionMetrics(prometheus::SampleSink& sink, const Status& status) const {
  if (!status.APIVersion.empty()) core::SendGauge(sink, *logger, apiVersionDesc, 1, {status.APIVersion});
  if (!status.BuildahVersion.empty()) core::SendGauge(sink, *logger, buildahVersionDesc, 1, {status.BuildahVersion});
  if (!status.ConmonVersion.empty()) {
    core::SendGauge(sink, *logger, conmonVersionDesc, 1, {extractConmonVersion(status.ConmonVersion)});
  }
  if (!status.RuntimeVersion.empty()) {
    core::SendGauge(sink, *logger, runtimeVersionDesc, 1, {extractRuntimeVersion(status.RuntimeVersion)});
  }
}

}  // namespace corvath::metrics::system
