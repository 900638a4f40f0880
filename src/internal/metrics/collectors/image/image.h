#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/image/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::image {

// Lists the engine's local images and reports information, size and
// creation time of each.
class Collector {
 public:
  Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout);

  void Describe(prometheus::DescSink& sink) const;
  // Logs a failure instead of giving it back.
  void Collect(prometheus::SampleSink& sink) const;
  errors::Result<> CollectWithError(prometheus::SampleSink& sink) const;
  std::string Name() const;

 private:
  errors::Result<Status> getImageStatus() const;
  void collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectSizeMetrics(prometheus::SampleSink& sink, const Status& status) const;
  void collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const;

  std::unique_ptr<Parser> parser;
  logger::Logger* logger;
  std::chrono::nanoseconds timeout;
  prometheus::DescPtr infoDesc;
  prometheus::DescPtr sizeDesc;
  prometheus::DescPtr createdDesc;
};

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout);

}  // namespace corvath::metrics::image
