#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/system/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::system {

// Reports the versions of the engine's API, buildah, conmon and the OCI
// runtime, one information-style sample each.
class Collector {
 public:
  Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout);

  void Describe(prometheus::DescSink& sink) const;
  // Logs a failure instead of giving it back.
  void Collect(prometheus::SampleSink& sink) const;
  errors::Result<> CollectWithError(prometheus::SampleSink& sink) const;
  std::string Name() const;

 private:
  errors::Result<Status> getSystemStatus() const;
  void collectVersionMetrics(prometheus::SampleSink& sink, const Status& status) const;

  std::unique_ptr<Parser> parser;
  logger::Logger* logger;
  std::chrono::nanoseconds timeout;
  prometheus::DescPtr apiVersionDesc;
  prometheus::DescPtr buildahVersionDesc;
  prometheus::DescPtr conmonVersionDesc;
  prometheus::DescPtr runtimeVersionDesc;
};

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout);

}  // namespace corvath::metrics::system
