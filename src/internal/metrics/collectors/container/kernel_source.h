#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/kernel/reader.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {

// The kernel's statistics instead of the engine's: inner lists and inspects
// the containers and is never asked for statistics; each container that may
// have a process is read from its cgroup and /proc through reader, which
// every engine of the process shares. A container without a process keeps
// the zeros the engine would give it; one that went away before it was read
// has no statistics samples.
class KernelStatsSource final : public PartialSource {
 public:
  KernelStatsSource(std::shared_ptr<const PartialSource> inner, std::shared_ptr<kernel::Reader> reader,
                    logger::Logger& logger);

  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override;
  errors::Result<Status> Listed(const core::ScrapeContext& ctx, const std::vector<std::string>* ids,
                                std::vector<std::string>& failed) const override {
    return inner_->Listed(ctx, ids, failed);
  }
  // status holds every container of a full reading: what the reader keeps
  // for this engine's containers not among them is closed.
  void Stats(Status& status, const core::ScrapeContext& ctx) const override;

 private:
  void ReadOne(Container& c) const;
  void ForgetGone(const Status& status) const;

  std::shared_ptr<const PartialSource> inner_;
  std::shared_ptr<kernel::Reader> reader_;
  logger::Logger* logger_;
  mutable std::mutex mu_;
  // Read at the previous full reading. The reader is shared by the engines,
  // so each forgets only its own containers.
  mutable std::set<std::string> read_;
};

// Sets c's statistics from what the kernel reported: the engine's families
// from the sums (input is what the container received), the rest kept whole.
void SetKernelStatistics(kernel::Statistics statistics, Container& c);

}  // namespace corvath::metrics::container
