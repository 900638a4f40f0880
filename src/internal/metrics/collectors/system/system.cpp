#include "internal/metrics/collectors/system/system.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::system {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "system";

prometheus::DescPtr VersionDesc(std::string_view name, std::string help) {
  return prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, name), std::move(help), {"version"});
}
}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector(kSubsystem, logger, std::move(source)),
      apiVersionDesc(VersionDesc("api_version", "Podman system api version")),
      buildahVersionDesc(VersionDesc("buildah_version", "Podman system buildahVer version")),
      conmonVersionDesc(VersionDesc("conmon_version", "Podman system conmon version")),
      runtimeVersionDesc(VersionDesc("runtime_version", "Podman system runtime version")) {
  SetDescs({apiVersionDesc, buildahVersionDesc, conmonVersionDesc, runtimeVersionDesc});
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(core::Tool(std::move(tool), timeout)), logger);
}

void Collector::LogReading(const Status&) const { Log().Debug("Successfully parsed system data"); }

void Collector::Emit(prometheus::SampleSink& sink, const Status& status) const {
  if (!status.APIVersion.empty()) core::SendGauge(sink, Log(), apiVersionDesc, 1, {status.APIVersion});
  if (!status.BuildahVersion.empty()) core::SendGauge(sink, Log(), buildahVersionDesc, 1, {status.BuildahVersion});
  if (!status.ConmonVersion.empty()) {
    core::SendGauge(sink, Log(), conmonVersionDesc, 1, {extractConmonVersion(status.ConmonVersion)});
  }
  if (!status.RuntimeVersion.empty()) {
    core::SendGauge(sink, Log(), runtimeVersionDesc, 1, {extractRuntimeVersion(status.RuntimeVersion)});
  }
}

}  // namespace corvath::metrics::system
