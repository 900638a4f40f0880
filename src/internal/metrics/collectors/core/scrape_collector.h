#pragma once

#include <memory>
#include <string>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/core/collector.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// Times a wrapped collector and adds its duration and success samples. The
// wrapped collector's failure never goes further than a success sample of 0
// and a log entry. Holds nothing that changes after construction, so
// concurrent collections need no lock.
class ScrapeCollector final : public prometheus::Collector {
 public:
  void Collect(const ScrapeContext& ctx, prometheus::SampleSink& sink) override;
  // The wrapped collector's descriptors, then the wrapper's two.
  void Describe(prometheus::DescSink& sink) override;
  std::string GetSubsystem() const;

  std::shared_ptr<ScrapeCollectorInterface> collector;
  std::shared_ptr<clock::Clock> Clock;
  prometheus::DescPtr scrapeDurationDesc;
  prometheus::DescPtr scrapeSuccessDesc;
  logger::Logger* logger = nullptr;
  // Set where several engines are read: their log lines tell them apart.
  std::string engine;
};

std::shared_ptr<ScrapeCollector> NewScrapeCollector(std::shared_ptr<ScrapeCollectorInterface> collector,
                                                    logger::Logger& logger);

}  // namespace corvath::metrics::core
