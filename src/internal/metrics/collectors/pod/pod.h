#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/pod/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::pod {

// Lists the engine's pods, inspects each one and reports state, information,
// container count and creation time.
class Collector {
 public:
  Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout);

  void Describe(prometheus::DescSink& sink) const;
  // Logs a failure instead of giving it back.
  void Collect(prometheus::SampleSink& sink) const;
  errors::Result<> CollectWithError(prometheus::SampleSink& sink) const;
  std::string Name() const;

 private:
  errors::Result<Status> getPodStatus() const;
  void enrichPodDetails(Status& status) const;
  void collectStateMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectContainersMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const;

  std::unique_ptr<Parser> parser;
  logger::Logger* logger;
  std::chrono::nanoseconds timeout;
  prometheus::DescPtr stateDesc;
  prometheus::DescPtr infoDesc;
  prometheus::DescPtr containersDesc;
  prometheus::DescPtr createdDesc;
};

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout);

}  // namespace corvath::metrics::pod
