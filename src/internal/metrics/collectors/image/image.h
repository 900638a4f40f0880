#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/image/parser.h"
#include "internal/metrics/collectors/image/source.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::image {

// Reports information, size and creation time of the engine's local images.
class Collector final : public core::KindCollector<Status, Image> {
 public:
  Collector(std::shared_ptr<const Source> source, logger::Logger& logger);

 private:
  void Send(const Status& status, prometheus::SampleSink& sink) const override;
};


}  // namespace corvath::metrics::image
