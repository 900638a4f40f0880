#include "internal/metrics/collectors/network/network.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/engine.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "network";
}  // namespace

Collector::Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout)
    : parser(std::move(parser)),
      logger(&logger),
      timeout(timeout),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Network information",
                                   {"driver", "id", "interface", "labels", "name"})) {}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout) {
  return std::make_unique<Collector>(std::make_unique<defaultParser>(), logger, timeout);
}

void Collector::Describe(prometheus::DescSink& sink) const { sink.Send(infoDesc); }

void Collector::Collect(prometheus::SampleSink& sink) const {
  if (auto result = CollectWithError(sink); !result) {
    logger->Error("Failed to collect network metrics", {{"error", result.error()}});
  }
}

errors::Result<> Collector::CollectWithError(prometheus::SampleSink& sink) const {
  auto status = getNetworkStatus();
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to get network status"));
  collectInfoMetrics(sink, *status);
  return {};
}

std::string Collector::Name() const { return fmt::format("{}_{}", kNamespace, kSubsystem); }

errors::Result<Status> Collector::getNetworkStatus() const {
  auto output = core::RunEngine("podman", {"network", "ls", "--format", "json"}, timeout);
  if (!output) return errors::Fail(errors::Wrap(output.error(), "failed to execute podman network ls command"));
  auto status = parser->Parse(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse network output"));
  logger->Debug("Successfully parsed network data", {{"networks_count", status->Networks.size()}});
  return status;
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Network& net : status.Networks) {
    core::SendGauge(sink, *logger, infoDesc, 1, {net.Driver, core::TruncateID(net.ID), net.Interface, net.Labels, net.Name});
  }
}

}  // namespace corvath::metrics::network
