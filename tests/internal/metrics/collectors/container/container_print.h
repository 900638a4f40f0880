/*
 * Gives GoogleTest the text it shows for a container record when a comparison fails. GoogleTest
 * finds the function by argument-dependent lookup, which is why it sits in the record's own
 * namespace, and it is inline so that several test files can include the header.
 */
#pragma once

#include <ostream>

#include "internal/metrics/collectors/container/parser.h"

namespace corvath::metrics::container {

// Readable failure messages: every field that differs from a new record.
inline void PrintTo(const Container& c, std::ostream* os) {
  const Container z;
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("unset"); };
  *os << "{";
  if (c.ID != z.ID) *os << " ID=" << c.ID;
  if (c.Name != z.Name) *os << " Name=" << c.Name;
  if (c.Image != z.Image) *os << " Image=" << c.Image;
  if (c.Status != z.Status) *os << " Status=" << c.Status;
  if (c.Running) *os << " Running";
  if (c.PodID != z.PodID) *os << " PodID=" << c.PodID;
  if (c.PodName != z.PodName) *os << " PodName=" << c.PodName;
  if (c.Ports != z.Ports) *os << " Ports=" << c.Ports;
  // Plain numbers are left out when they are 0, so a State of 0 (created) or a Health of 0
  // (healthy) does not show in the text.
  if (c.State) *os << " State=" << c.State;
  if (c.Health) *os << " Health=" << c.Health;
  if (c.ExitCode) *os << " ExitCode=" << c.ExitCode;
  if (c.PIDs) *os << " PIDs=" << c.PIDs;
  if (c.Created) *os << " Created=" << opt(c.Created);
  if (c.Started) *os << " Started=" << opt(c.Started);
  if (c.Exited) *os << " Exited=" << opt(c.Exited);
  if (c.MemoryUsage) *os << " MemoryUsage=" << c.MemoryUsage;
  if (c.MemoryLimit) *os << " MemoryLimit=" << c.MemoryLimit;
  if (c.CPUSeconds) *os << " CPUSeconds=" << c.CPUSeconds;
  // This tests presence, not the value: a size of 0 is printed, an unknown size is not.
  if (c.RootfsSize) *os << " RootfsSize=" << opt(c.RootfsSize);
  if (c.RwSize) *os << " RwSize=" << opt(c.RwSize);
  if (c.BlockInput) *os << " BlockInput=" << c.BlockInput;
  if (c.BlockOutput) *os << " BlockOutput=" << c.BlockOutput;
  if (c.NetInputBytes) *os << " NetInputBytes=" << c.NetInputBytes;
  if (c.NetOutputBytes) *os << " NetOutputBytes=" << c.NetOutputBytes;
  for (const auto& [key, value] : c.Labels) *os << " Label[" << key << "]=" << value;
  // The same holds for these optional fields: RestartCount=0 means the count was read and is 0.
  if (c.RestartCount) *os << " RestartCount=" << *c.RestartCount;
  if (c.OOMKilled) *os << " OOMKilled=" << *c.OOMKilled;
  if (c.CPULimitCores) *os << " CPULimitCores=" << *c.CPULimitCores;
  if (c.HealthFailingStreak) *os << " HealthFailingStreak=" << *c.HealthFailingStreak;
  *os << " }";
}

}  // namespace corvath::metrics::container
