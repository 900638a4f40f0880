#pragma once

#include <memory>

#include "internal/clock/clock.h"
#include "internal/metrics/engine/engine.h"

namespace corvath::metrics {

// The engine's REST service on the unix socket settings.socket (the libpod
// API of `podman system service`) instead of the tool: every kind is read
// with requests on a few kept-alive connections, several inspections in
// flight, the kinds at the same time. Requests get the tool's deadline and
// output cap; readings log to logs; clock times the version reuse.
std::shared_ptr<Engine> NewRestEngine(const EngineSettings& settings, const Loggers& logs,
                                      std::shared_ptr<clock::Clock> clock = clock::NewSystemClock());

}  // namespace corvath::metrics
