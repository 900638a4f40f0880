#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/pod/source.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::pod {

extern const core::KindDefinition<Status, Pod> kKind;

// Reports state, information, container count and creation time of the
// engine's pods.
using Collector = core::KindCollector<Status, Pod, kKind>;

}  // namespace corvath::metrics::pod
