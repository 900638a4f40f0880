#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/engine/engine.h"
#include "internal/metrics/engines/engines.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

// What the engine collectors are made from, read and checked at start-up.
struct EngineSetup {
  // The one engine; with several, what each engine starts from.
  EngineSettings engine;
  container::Options containerOptions;
  // Several engines read side by side; absent: the one engine.
  std::optional<std::vector<EngineEntry>> listed;
  bool discover = false;

  bool Several() const { return listed.has_value() || discover; }
};

// Makes the engine or engines setup describes, builds the collector set on
// each and gives it back wrapped in the scrape wrapper, for the caller to
// register; observe, when set, is told of every engine command or request.
// The loggers must outlive what is given back.
std::shared_ptr<prometheus::Collector> Start(const EngineSetup& setup, const Loggers& logs,
                                             EngineObserver observe = {});

}  // namespace corvath::metrics
