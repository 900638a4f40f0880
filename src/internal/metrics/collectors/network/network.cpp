#include "internal/metrics/collectors/network/network.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "network";
}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector(kSubsystem, logger, std::move(source)),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Network information",
                                   {"driver", "id", "interface", "labels", "name"})) {
  SetDescs({infoDesc});
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(core::Tool(std::move(tool), timeout)), logger);
}

void Collector::LogReading(const Status& status) const {
  Log().Debug("Successfully parsed network data", {{"networks_count", status.Networks.size()}});
}

void Collector::Emit(prometheus::SampleSink& sink, const Status& status) const {
  for (const Network& net : status.Networks) {
    core::SendGauge(sink, Log(), infoDesc, 1, {net.Driver, core::TruncateID(net.ID), net.Interface, net.Labels, net.Name});
  }
}

}  // namespace corvath::metrics::network
