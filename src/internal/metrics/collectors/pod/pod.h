#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/pod/source.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::pod {

// Reports state, information, container count and creation time of the
// engine's pods.
class Collector final : public core::KindCollector<Status> {
 public:
  Collector(std::shared_ptr<const Source> source, logger::Logger& logger);

 private:
  void LogReading(const Status& status) const override;
  void Emit(prometheus::SampleSink& sink, const Status& status) const override;
  void collectStateMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectContainersMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const;

  prometheus::DescPtr stateDesc;
  prometheus::DescPtr infoDesc;
  prometheus::DescPtr containersDesc;
  prometheus::DescPtr createdDesc;
};

// A collector reading the engine tool named tool, one command at a time.
std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout,
                                        std::string tool = "podman");

}  // namespace corvath::metrics::pod
