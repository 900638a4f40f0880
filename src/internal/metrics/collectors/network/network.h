#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/network/parser.h"
#include "internal/metrics/collectors/network/source.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::network {

// Reports one information sample per engine network.
class Collector final : public core::KindCollector<Status, Network> {
 public:
  Collector(std::shared_ptr<const Source> source, logger::Logger& logger);

 private:
  void Send(const Status& status, prometheus::SampleSink& sink) const override;
};


}  // namespace corvath::metrics::network
