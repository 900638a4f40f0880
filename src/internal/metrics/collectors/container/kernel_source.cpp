/*
 * Fills the statistics of listed containers from the kernel. Read takes the list from the inner
 * source, and Stats shares the containers that may run among a few threads. Each ReadOne call
 * writes to its own container alone, so the threads need no lock. Once all have finished,
 * ForgetGone has the reader drop what it holds for containers of the previous scrape that no
 * longer run; that set of IDs is shared between scrapes and guarded by mu_.
 */
#include "internal/metrics/collectors/container/kernel_source.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvath::metrics::container {
namespace {

constexpr std::size_t kMaxReadingThreads = 4;
constexpr std::size_t kContainersPerThread = 16;

// A figure the kernel did not give counts as 0.
int64_t Whole(const std::optional<uint64_t>& v) { return static_cast<int64_t>(v.value_or(0)); }

}  // namespace

// Absent memory, CPU and PID figures become 0, but the block and network totals keep their earlier
// values when their list is absent. The record is moved into c.Kernel last, after everything has
// been read from it.
void SetKernelStatistics(kernel::Statistics s, Container& c) {
  c.MemoryUsage = Whole(s.memoryUsageBytes);
  c.MemoryLimit = Whole(s.memoryLimitBytes);
  c.CPUSeconds = s.cpuSeconds.value_or(0);
  c.CPUSystemSeconds = s.cpuSystemSeconds.value_or(0);
  c.PIDs = static_cast<double>(s.pids.value_or(0));
  if (s.blockDevices) {
    const kernel::BlockTotals block = kernel::SumDevices(*s.blockDevices);
    c.BlockInput = static_cast<int64_t>(block.readBytes);
    c.BlockOutput = static_cast<int64_t>(block.writeBytes);
  }
  if (s.interfaces) {
    const kernel::Interface net = kernel::SumInterfaces(*s.interfaces);
    c.NetInputBytes = static_cast<int64_t>(net.receiveBytes);
    c.NetOutputBytes = static_cast<int64_t>(net.transmitBytes);
    c.NetInputPackets = static_cast<int64_t>(net.receivePackets);
    c.NetOutputPackets = static_cast<int64_t>(net.transmitPackets);
    c.NetInputDropped = static_cast<int64_t>(net.receiveDropped);
    c.NetOutputDropped = static_cast<int64_t>(net.transmitDropped);
    c.NetInputErrors = static_cast<int64_t>(net.receiveErrors);
    c.NetOutputErrors = static_cast<int64_t>(net.transmitErrors);
  }
  c.Kernel = std::make_shared<const kernel::Statistics>(std::move(s));
}

KernelStatsSource::KernelStatsSource(std::shared_ptr<const PartialSource> inner, std::shared_ptr<kernel::Reader> reader,
                                     logger::Logger& logger)
    : inner_(std::move(inner)), reader_(std::move(reader)), logger_(&logger) {}

errors::Result<Status> KernelStatsSource::Read(const core::ScrapeContext& ctx) const {
  logger_->Debug("Collecting container metrics...");
  std::vector<std::string> failed;
  auto status = inner_->Listed(ctx, nullptr, failed);
  // Failures to read single containers are logged in ReadOne and do not fail the scrape.
  if (status) Stats(*status, ctx);
  return status;
}

// Each container's files cost the kernel microseconds to write out, and
// they are read one after another; a few threads take the containers in
// turn, so that the scrape waits for about a share of them.
void KernelStatsSource::Stats(Status& status, const core::ScrapeContext&) const {
  // Holds pointers into status.Containers, which must not be resized while the threads work.
  std::vector<Container*> running;
  for (Container& c : status.Containers) {
    if (MayRun(c)) running.push_back(&c);
  }
  std::atomic<std::size_t> next{0};
  const auto readSome = [&] {
    // fetch_add hands each index to one thread. Relaxed order is enough, as the index guards no
    // other data and joining the threads makes their results visible.
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < running.size();) ReadOne(*running[i]);
  };
  {
    // Leaving this block joins the helpers, so they are done before ForgetGone runs and before
    // next and running go away.
    std::vector<std::jthread> helpers;
    // This thread counts as one: 40 containers give 40 / 16 = 2, so one helper; 100 give 4 after
    // the cap, so three; below 32 there is none.
    const std::size_t wanted = std::min(kMaxReadingThreads, running.size() / kContainersPerThread);
    for (std::size_t t = 1; t < wanted; ++t) {
      try {
        helpers.emplace_back(readSome);
      } catch (const std::system_error&) {
        break;  // no thread to spare: the others, or this one, read them all
      }
    }
    readSome();
  }
  ForgetGone(status);
}

void KernelStatsSource::ReadOne(Container& c) const {
  // Cleared first, so that each early return leaves the statistics marked as unknown.
  c.StatsKnown = false;
  if (c.MainPID <= 0 || c.CgroupPath.empty()) {
    logger_->Debug("No process to read the container's statistics from", {{"container", c.ID}});
    return;
  }
  auto reading = reader_->Read({.id = c.ID, .pid = static_cast<pid_t>(c.MainPID), .cgroupPath = c.CgroupPath});
  if (!reading) {
    logger_->Warn(fmt::format("Failed to read the statistics of container {} from the kernel", c.ID),
                  {{"error", reading.error()}});
    return;
  }
  if (!reading->read) {
    logger_->Debug("Container went away before its statistics were read",
                   {{"container", c.ID}, {"reason", reading->goneReason}});
    return;
  }
  for (const std::string& problem : reading->problems) {
    logger_->Warn(fmt::format("Left out part of the statistics of container {}", c.ID), {{"problem", problem}});
  }
  SetKernelStatistics(std::move(reading->statistics), c);
  c.StatsKnown = true;
}

void KernelStatsSource::ForgetGone(const Status& status) const {
  std::set<std::string> now;
  for (const Container& c : status.Containers) {
    if (MayRun(c)) now.insert(c.ID);
  }
  std::lock_guard lock(mu_);
  // A container that is still listed but may no longer run is missing from now and is forgotten as
  // well.
  for (const std::string& id : read_) {
    if (!now.contains(id)) reader_->Forget(id);
  }
  read_ = std::move(now);
}

}  // namespace corvath::metrics::container
