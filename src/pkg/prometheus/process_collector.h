#pragma once

#include <mutex>

#include "pkg/files/files.h"
#include "pkg/prometheus/metric.h"

namespace corvath::prometheus {

// The process_* families that every Prometheus client library serves for
// its own process, read from /proc/self and the resource limits. A scrape
// allocates nothing beyond its samples; a value that cannot be read is left
// out.
class ProcessCollector final : public Collector {
 public:
  ProcessCollector();

  void Describe(DescSink& sink) override;
  void Collect(const GatherContext& ctx, SampleSink& sink) override;

 private:
  // Entries of /proc/self/fd, this directory's own descriptor included as
  // every client library counts it; -1 when it cannot be read.
  long CountOpenFds();

  DescPtr cpu_, resident_, virtual_, virtualMax_, openFds_, maxFds_, startTime_;
  long ticksPerSecond_;
  long pageSize_;
  double bootTime_;  // seconds since the epoch; NaN when unknown

  // One directory descriptor rewound for every count; the lock keeps two
  // scrapes from sharing its offset.
  std::mutex fdDirMu_;
  files::Descriptor fdDir_;
};

}  // namespace corvath::prometheus
