#pragma once

#include <string>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// Base record collectors may embed.
struct DefaultCollector {
  std::string subsystem;
  std::string GetSubsystem() const { return subsystem; }
};

// A collector reports with this (or an error wrapping it) that it found
// nothing to report, as opposed to failing.
const errors::Error& ErrNoData();

}  // namespace corvath::metrics::core
