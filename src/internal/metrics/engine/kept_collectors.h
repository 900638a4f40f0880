#pragma once

#include <memory>
#include <vector>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/diskusage/families.h"
#include "internal/metrics/diskusage/runner.h"
#include "internal/metrics/lifecycle/lifecycle.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

// What an engine keeps beside the kinds, as collectors of the same shape as
// the kinds': reading them asks nothing of the engine.
namespace corvath::metrics {

// podman_container_lifecycle_events_total of every name counted: each of
// the six events, zero included, so that the first one seen is an increase.
class LifecycleCollector final {
 public:
  using Reading = std::vector<lifecycle::Series>;

  LifecycleCollector(std::shared_ptr<lifecycle::Counters> counters, bool withUnit, logger::Logger& log);

  void Describe(prometheus::DescSink& sink) const { sink.Send(desc_); }
  Reading Read(const core::ScrapeContext&) const { return counters_->Snapshot(); }
  errors::Result<> Send(const Reading& series, prometheus::SampleSink& sink) const;

 private:
  std::shared_ptr<lifecycle::Counters> counters_;
  bool withUnit_;
  logger::Logger* log_;
  prometheus::DescPtr desc_;
};

// One part of the latest disk-usage reading.
class DiskUsageCollector final {
 public:
  using Reading = diskusage::Latest;

  DiskUsageCollector(std::shared_ptr<const diskusage::Runner> runner, diskusage::Families::Part part,
                     logger::Logger& log)
      : runner_(std::move(runner)), families_(std::make_shared<const diskusage::Families>(part)), log_(&log) {}

  void Describe(prometheus::DescSink& sink) const { families_->Describe(sink); }
  Reading Read(const core::ScrapeContext&) const { return runner_->Get(); }
  errors::Result<> Send(const Reading& latest, prometheus::SampleSink& sink) const {
    families_->Send(latest, sink, *log_);
    return {};
  }

 private:
  std::shared_ptr<const diskusage::Runner> runner_;
  std::shared_ptr<const diskusage::Families> families_;
  logger::Logger* log_;
};

}  // namespace corvath::metrics
