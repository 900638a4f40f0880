#pragma once

#include <memory>

#include "internal/exporter/config.h"
#include "internal/metrics/engine/engine.h"
#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

// Second step, once the configuration is loaded: makes the one engine from
// cfg, builds the collector set on it and gives it back wrapped in the scrape
// wrapper, for the caller to register; observe, when set, is told of every
// engine command or request. Fails when the engine settings are wrong. The
// loggers must outlive what is given back.
[[nodiscard]] errors::Result<std::shared_ptr<prometheus::Collector>> Start(const exporter::Config& cfg,
                                                                           const Loggers& logs,
                                                                           EngineObserver observe = {});

}  // namespace corvath::metrics
