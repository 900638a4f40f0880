#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One container's statistics as the kernel keeps them. A field is absent when
// the kernel does not report it for that container (a controller not mounted,
// an older kernel, pressure accounting off), so that no sample is made up.
namespace corvath::metrics::kernel {

struct Pressure {
  std::optional<double> waitingSeconds;  // "some": at least one task stalled
  std::optional<double> stalledSeconds;  // "full": every runnable task stalled
};

struct Interface {
  std::string name;
  uint64_t receiveBytes = 0;
  uint64_t receivePackets = 0;
  uint64_t receiveErrors = 0;
  uint64_t receiveDropped = 0;
  uint64_t transmitBytes = 0;
  uint64_t transmitPackets = 0;
  uint64_t transmitErrors = 0;
  uint64_t transmitDropped = 0;
};

struct BlockDevice {
  std::string name;  // the kernel's device name, else "MAJ:MIN"
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};

struct Statistics {
  std::optional<uint64_t> memoryUsageBytes;
  // The host's memory when the cgroup has no limit, as the engine reports it.
  std::optional<uint64_t> memoryLimitBytes;
  bool memoryUnlimited = false;
  std::optional<uint64_t> memoryWorkingSetBytes;  // usage less inactive file pages
  std::optional<uint64_t> memoryInactiveFileBytes;
  std::optional<uint64_t> memoryCacheBytes;
  std::optional<uint64_t> memoryRssBytes;
  std::optional<uint64_t> memorySwapBytes;
  std::optional<uint64_t> oomKills;

  std::optional<double> cpuSeconds;
  std::optional<double> cpuSystemSeconds;
  std::optional<uint64_t> cpuPeriods;
  std::optional<uint64_t> cpuThrottledPeriods;
  std::optional<double> cpuThrottledSeconds;

  std::optional<uint64_t> pids;

  // Every device the cgroup did IO on; absent when no block accounting file reads.
  std::optional<std::vector<BlockDevice>> blockDevices;
  // Every interface of the process's network namespace but lo.
  std::optional<std::vector<Interface>> interfaces;

  Pressure cpuPressure;
  Pressure memoryPressure;
  Pressure ioPressure;
};

// Sums over the devices (read = input, write = output).
struct BlockTotals {
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};
BlockTotals SumDevices(const std::vector<BlockDevice>& devices);

// Sums over the interfaces; what the container received is its input.
Interface SumInterfaces(const std::vector<Interface>& interfaces);

}  // namespace corvath::metrics::kernel
