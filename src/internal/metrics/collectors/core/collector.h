#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// What the scrape wrapper needs of the collector it wraps.
class ScrapeCollectorInterface {
 public:
  virtual ~ScrapeCollectorInterface() = default;
  virtual void Collect(prometheus::SampleSink& sink) = 0;
  virtual errors::Result<> CollectWithError(prometheus::SampleSink& sink) = 0;
  virtual void Describe(prometheus::DescSink& sink) = 0;
  virtual std::string GetSubsystem() const = 0;
};

// Base record collectors may embed.
struct DefaultCollector {
  std::string subsystem;
  bool timestamps = false;
  std::string GetSubsystem() const { return subsystem; }
};

// A collector reports with this (or an error wrapping it) that it found
// nothing to report, as opposed to failing.
const errors::Error& ErrNoData();

}  // namespace corvath::metrics::core
