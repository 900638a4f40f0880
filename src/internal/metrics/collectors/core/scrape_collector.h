#pragma once

#include <memory>

#include "internal/exporter/registry.h"
#include "internal/clock/clock.h"
#include "internal/metrics/collectors/core/collector.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::core {

// Times a wrapped collector and adds its duration and success samples.
class ScrapeCollector : public exporter::Metric {
 public:
  void Collect(prometheus::SampleSink& sink) override;
  void Describe(prometheus::DescSink& sink);
  std::string GetSubsystem() const;

  std::shared_ptr<ScrapeCollectorInterface> collector;
  std::shared_ptr<clock::Clock> Clock;
  prometheus::DescPtr scrapeDurationDesc;
  prometheus::DescPtr scrapeSuccessDesc;
  logger::Logger* logger = nullptr;
};

std::shared_ptr<ScrapeCollector> NewScrapeCollector(std::shared_ptr<ScrapeCollectorInterface> collector,
                                                    logger::Logger& logger);

}  // namespace corvath::metrics::core
