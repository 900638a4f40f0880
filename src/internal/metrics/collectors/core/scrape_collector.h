#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/core/collector.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// Times a wrapped collector and adds its duration and success samples. The
// wrapped collector's failure never goes further than a success sample of 0
// and a log entry. Holds nothing that changes after construction, so
// concurrent collections need no lock.
class ScrapeCollector : public prometheus::Collector {
 public:
  virtual std::string GetSubsystem() const = 0;

  std::shared_ptr<clock::Clock> Clock;
  prometheus::DescPtr scrapeDurationDesc;
  prometheus::DescPtr scrapeSuccessDesc;
  logger::Logger* logger = nullptr;
  // Set where several engines are read: their log lines tell them apart.
  std::string engine;

 protected:
  explicit ScrapeCollector(logger::Logger& logger);
  // Logs how a collection that began at start ended and sends its two samples.
  void Report(const clock::TimePoint& start, const errors::Result<>& result, const std::string& subsystem,
              prometheus::SampleSink& sink) const;
  void DescribeOwn(prometheus::DescSink& sink) const;
};

// The wrapper of one collector, which it calls directly: the collection
// reaches the engine without a second virtual call.
template <typename Wrapped>
class TimedCollector final : public ScrapeCollector {
 public:
  TimedCollector(std::shared_ptr<Wrapped> collector, logger::Logger& logger)
      : ScrapeCollector(logger), collector_(std::move(collector)) {}

  void Collect(const ScrapeContext& ctx, prometheus::SampleSink& sink) override {
    const clock::TimePoint start = Clock->Now();
    const errors::Result<> result = collector_->CollectWithError(ctx, sink);
    Report(start, result, collector_->GetSubsystem(), sink);
  }
  // The wrapped collector's descriptors, then the wrapper's two.
  void Describe(prometheus::DescSink& sink) override {
    collector_->Describe(sink);
    DescribeOwn(sink);
  }
  std::string GetSubsystem() const override { return collector_->GetSubsystem(); }

 private:
  std::shared_ptr<Wrapped> collector_;
};

template <typename Wrapped>
std::shared_ptr<ScrapeCollector> NewScrapeCollector(std::shared_ptr<Wrapped> collector, logger::Logger& logger) {
  return std::make_shared<TimedCollector<Wrapped>>(std::move(collector), logger);
}

}  // namespace corvath::metrics::core
