#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/pod/source.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::pod {

// Reports state, information, container count and creation time of the
// engine's pods.
class Collector final : public core::KindCollector<Status, Pod> {
 public:
  Collector(std::shared_ptr<const Source> source, logger::Logger& logger);

 private:
  void Send(const Status& status, prometheus::SampleSink& sink) const override;
};


}  // namespace corvath::metrics::pod
