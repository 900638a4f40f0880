#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/system/parser.h"
#include "internal/metrics/collectors/system/source.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::system {

// Reports the versions of the engine's API, buildah, conmon and the OCI
// runtime, one information-style sample each.
class Collector final : public core::KindCollector<Status> {
 public:
  Collector(std::shared_ptr<const Source> source, logger::Logger& logger);

 private:
  // The reading is the one record.
  void Send(const Status& status, prometheus::SampleSink& sink) const override;
};


}  // namespace corvath::metrics::system
