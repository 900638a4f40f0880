#include "internal/metrics/collectors/container/container.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/util.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {
namespace {

namespace dom = simdjson::dom;
using prometheus::DescPtr;
using prometheus::ValueType;

constexpr char kNamespace[] = "podman";
constexpr char kSubsystem[] = "container";

DescPtr Desc(std::string_view name, std::string help, std::vector<std::string> labels) {
  return prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, name), std::move(help),
                             std::move(labels));
}

// Builds and sends one sample; label values that are not valid UTF-8 (only
// the text fallback can yield them) cost this sample, not the scrape.
void Send(prometheus::SampleSink& sink, logger::Logger& log, const DescPtr& desc, ValueType type, double value,
          std::vector<std::string> labels) {
  auto sample = prometheus::NewConstMetric(desc, type, value, std::move(labels));
  if (!sample) {
    log.Warn("Dropping container sample with invalid label values",
                                  {{"metric", desc->fqName}, {"error", sample.error()}});
    return;
  }
  sink.Send(std::move(*sample));
}

std::vector<std::string> Labels(const Container& c) { return {c.ID, c.PodID, c.PodName}; }

}  // namespace

std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger) {
  return NewCollector(std::make_shared<ToolSource>(core::Tool(std::move(containerTool)), logger), logger);
}

std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger) {
  auto c = std::make_shared<ContainerCollector>();
  c->DefaultCollector.subsystem = kSubsystem;
  c->source = std::move(source);
  c->logger = &logger;

  const std::vector<std::string> l = {"id", "pod_id", "pod_name"};
  auto& m = c->metrics;
  m.infoDesc = Desc("info", "Container information.", {"id", "image", "name", "pod_id", "pod_name", "ports"});
  m.stateDesc = Desc("state",
                     "Container current state (-1=unknown,0=created,1=initialized,2=running,3=stopped,4=paused,"
                     "5=exited,6=removing,7=stopping).",
                     l);
  m.healthDesc = Desc("health", "Container current health (-1=unknown,0=healthy,1=unhealthy,2=starting).", l);
  m.createdDesc = Desc("created_seconds", "Container creation time in unixtime.", l);
  m.startedDesc = Desc("started_seconds", "Container started time in unixtime.", l);
  m.exitedDesc = Desc("exited_seconds", "Container exited time in unixtime.", l);
  m.exitCodeDesc = Desc("exit_code",
                        "Container exit code, if the container has not exited or restarted then the exit code will be 0.",
                        l);
  m.memUsageDesc = Desc("mem_usage_bytes", "Container memory usage.", l);
  m.memLimitDesc = Desc("mem_limit_bytes", "Container memory limit.", l);
  m.cpuSecondsDesc = Desc("cpu_seconds_total", "total CPU time spent for container in seconds.", l);
  m.cpuSystemDesc = Desc("cpu_system_seconds_total", "total system CPU time spent for container in seconds.", l);
  m.pidsDesc = Desc("pids", "Container pid number.", l);
  m.rootfsSizeDesc = Desc("rootfs_size_bytes", "Container root filesystem size in bytes.", l);
  m.rwSizeDesc = Desc("rw_size_bytes", "Container top read-write layer size in bytes.", l);
  m.blockInputDesc = Desc("block_input_total", "Container block input.", l);
  m.blockOutputDesc = Desc("block_output_total", "Container block output.", l);
  m.netInputDesc = Desc("net_input_total", "Container network input.", l);
  m.netOutputDesc = Desc("net_output_total", "Container network output.", l);
  m.netInputPacketsDesc = Desc("net_input_packets_total", "Container network input packets.", l);
  m.netOutputPacketsDesc = Desc("net_output_packets_total", "Container network output packets.", l);
  m.netInputDroppedDesc = Desc("net_input_dropped_total", "Container network input dropped.", l);
  m.netOutputDroppedDesc = Desc("net_output_dropped_total", "Container network output dropped.", l);
  m.netInputErrorsDesc = Desc("net_input_errors_total", "Container network input errors.", l);
  m.netOutputErrorsDesc = Desc("net_output_errors_total", "Container network output errors.", l);
  return c;
}

void ContainerCollector::Describe(prometheus::DescSink& sink) {
  const auto& m = metrics;
  for (const DescPtr& d : {m.infoDesc,         m.stateDesc,           m.healthDesc,           m.createdDesc,
                           m.startedDesc,      m.exitedDesc,          m.exitCodeDesc,         m.memUsageDesc,
                           m.memLimitDesc,     m.cpuSecondsDesc,      m.cpuSystemDesc,        m.pidsDesc,
                           m.rootfsSizeDesc,   m.rwSizeDesc,          m.blockInputDesc,       m.blockOutputDesc,
                           m.netInputDesc,     m.netOutputDesc,       m.netInputPacketsDesc,  m.netOutputPacketsDesc,
                           m.netInputDroppedDesc, m.netOutputDroppedDesc, m.netInputErrorsDesc, m.netOutputErrorsDesc}) {
    sink.Send(d);
  }
}

void ContainerCollector::Collect(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  if (auto r = CollectWithError(ctx, sink); !r) {
    logger->Warn("collector scrape failed",
                                  {{"subsystem", GetSubsystem()}, {"error", r.error()}});
  }
}

errors::Result<> ContainerCollector::CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  return CollectFrom(source->Containers(ctx), sink);
}

errors::Result<> ContainerCollector::CollectFrom(const errors::Result<Status>& records,
                                                 prometheus::SampleSink& sink) const {
  if (!records) return errors::Fail(records.error());
  const Status& status = *records;
  collectContainerInfo(status, sink);
  collectContainerState(status, sink);
  collectContainerHealth(status, sink);
  collectContainerTimes(status, sink);
  collectContainerResources(status, sink);
  collectContainerStorage(status, sink);
  collectContainerBlockIO(status, sink);
  collectContainerNetwork(status, sink);
  return {};
}

errors::Result<> ContainerCollector::parseInspectOutput(core::JSONParser& parser, std::string_view output,
                                                       Container& container) {
  return container::parseInspectOutput(parser, output, container);
}

int64_t ContainerCollector::parseHealthStatus(std::string_view text) { return container::parseHealthStatus(text); }

void ContainerCollector::collectContainerInfo(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    Send(sink, *logger, metrics.infoDesc, ValueType::Gauge, 1, {c.ID, c.Image, c.Name, c.PodID, c.PodName, c.Ports});
  }
}

void ContainerCollector::collectContainerState(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    Send(sink, *logger, metrics.stateDesc, ValueType::Gauge, static_cast<double>(c.State), Labels(c));
  }
}

void ContainerCollector::collectContainerHealth(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    Send(sink, *logger, metrics.healthDesc, ValueType::Gauge, static_cast<double>(c.Health), Labels(c));
  }
}

void ContainerCollector::collectContainerTimes(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    if (c.Created) Send(sink, *logger, metrics.createdDesc, ValueType::Gauge, static_cast<double>(*c.Created), Labels(c));
    if (c.Started) Send(sink, *logger, metrics.startedDesc, ValueType::Gauge, static_cast<double>(*c.Started), Labels(c));
    if (c.Exited) Send(sink, *logger, metrics.exitedDesc, ValueType::Gauge, static_cast<double>(*c.Exited), Labels(c));
    Send(sink, *logger, metrics.exitCodeDesc, ValueType::Gauge, static_cast<double>(c.ExitCode), Labels(c));
  }
}

void ContainerCollector::collectContainerResources(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    Send(sink, *logger, metrics.memUsageDesc, ValueType::Gauge, static_cast<double>(c.MemoryUsage), Labels(c));
    Send(sink, *logger, metrics.memLimitDesc, ValueType::Gauge, static_cast<double>(c.MemoryLimit), Labels(c));
    Send(sink, *logger, metrics.cpuSecondsDesc, ValueType::Counter, c.CPUSeconds, Labels(c));
    Send(sink, *logger, metrics.cpuSystemDesc, ValueType::Counter, c.CPUSystemSeconds, Labels(c));
    Send(sink, *logger, metrics.pidsDesc, ValueType::Gauge, c.PIDs, Labels(c));
  }
}

void ContainerCollector::collectContainerStorage(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    if (c.RootfsSize) {
      Send(sink, *logger, metrics.rootfsSizeDesc, ValueType::Gauge, static_cast<double>(*c.RootfsSize), Labels(c));
    }
    if (c.RwSize) Send(sink, *logger, metrics.rwSizeDesc, ValueType::Gauge, static_cast<double>(*c.RwSize), Labels(c));
  }
}

void ContainerCollector::collectContainerBlockIO(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    Send(sink, *logger, metrics.blockInputDesc, ValueType::Counter, static_cast<double>(c.BlockInput), Labels(c));
    Send(sink, *logger, metrics.blockOutputDesc, ValueType::Counter, static_cast<double>(c.BlockOutput), Labels(c));
  }
}

void ContainerCollector::collectContainerNetwork(const Status& status, prometheus::SampleSink& sink) const {
  for (const auto& c : status.Containers) {
    const std::array<std::pair<const DescPtr*, int64_t>, 8> families = {{
        {&metrics.netInputDesc, c.NetInputBytes},
        {&metrics.netOutputDesc, c.NetOutputBytes},
        {&metrics.netInputPacketsDesc, c.NetInputPackets},
        {&metrics.netOutputPacketsDesc, c.NetOutputPackets},
        {&metrics.netInputDroppedDesc, c.NetInputDropped},
        {&metrics.netOutputDroppedDesc, c.NetOutputDropped},
        {&metrics.netInputErrorsDesc, c.NetInputErrors},
        {&metrics.netOutputErrorsDesc, c.NetOutputErrors},
    }};
    for (const auto& [desc, value] : families) {
      Send(sink, *logger, *desc, ValueType::Counter, static_cast<double>(value), Labels(c));
    }
  }
}

}  // namespace corvath::metrics::container
