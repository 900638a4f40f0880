#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/volume/parser.h"
#include "internal/metrics/collectors/volume/source.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::volume {

// Reports information and creation time of the engine's volumes.
class Collector final : public core::KindCollector<Status, Volume> {
 public:
  Collector(std::shared_ptr<const Source> source, logger::Logger& logger);

 private:
  void Send(const Status& status, prometheus::SampleSink& sink) const override;
};


}  // namespace corvath::metrics::volume
