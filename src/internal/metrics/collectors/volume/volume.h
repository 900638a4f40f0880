#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/volume/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::volume {

// Lists the engine's volumes and reports information and creation time.
class Collector {
 public:
  Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout);

  void Describe(prometheus::DescSink& sink) const;
  // Logs a failure instead of giving it back.
  void Collect(prometheus::SampleSink& sink) const;
  errors::Result<> CollectWithError(prometheus::SampleSink& sink) const;
  std::string Name() const;

 private:
  errors::Result<Status> getVolumeStatus() const;
  void collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const;

  std::unique_ptr<Parser> parser;
  logger::Logger* logger;
  std::chrono::nanoseconds timeout;
  prometheus::DescPtr infoDesc;
  prometheus::DescPtr createdDesc;
};

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout);

}  // namespace corvath::metrics::volume
