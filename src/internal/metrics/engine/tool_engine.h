#pragma once

#include <memory>

#include "internal/clock/clock.h"
#include "internal/metrics/engine/engine.h"

namespace corvath::metrics {

// The engine's command-line tool as settings describe it, logging to logs;
// clock times the version reuse.
std::shared_ptr<Engine> NewToolEngine(const EngineSettings& settings, const Loggers& logs,
                                      std::shared_ptr<clock::Clock> clock = clock::NewSystemClock());

}  // namespace corvath::metrics
