#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/network/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::network {

// Lists the engine's networks and reports one information sample for each.
class Collector {
 public:
  Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout);

  void Describe(prometheus::DescSink& sink) const;
  // Logs a failure instead of giving it back.
  void Collect(prometheus::SampleSink& sink) const;
  errors::Result<> CollectWithError(prometheus::SampleSink& sink) const;
  std::string Name() const;

 private:
  errors::Result<Status> getNetworkStatus() const;
  void collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const;

  std::unique_ptr<Parser> parser;
  logger::Logger* logger;
  std::chrono::nanoseconds timeout;
  prometheus::DescPtr infoDesc;
};

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout);

}  // namespace corvath::metrics::network
