#pragma once

#include <memory>

#include "internal/metrics/diskusage/runner.h"
#include "internal/metrics/engine/engine.h"

namespace corvath::metrics {

// inner, with the engine's disk usage read by runner in the background: the
// containers' sizes the inspection left unknown are filled from the latest
// reading, and the reading's families are served after the kinds, each
// with the kind it belongs to and only while that kind is read: the
// volumes' sizes with volume, the images' with image, the reading's own
// times with system.
std::shared_ptr<Engine> WithDiskUsage(std::shared_ptr<Engine> inner, std::shared_ptr<const diskusage::Runner> runner,
                                      logger::Logger& log);

// The same for settings.diskUsageInterval: the tool's `system df -v`, or the
// REST service's system/df on a connection of its own.
std::shared_ptr<Engine> WithDiskUsage(std::shared_ptr<Engine> inner, const EngineSettings& settings,
                                      const Loggers& logs);

}  // namespace corvath::metrics
