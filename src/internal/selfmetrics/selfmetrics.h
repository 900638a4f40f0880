#pragma once

#include <memory>

#include "internal/selfmetrics/engine_work.h"
#include "pkg/errors/errors.h"
#include "pkg/prometheus/registry.h"

namespace corvath::selfmetrics {

// Registers corvath_build_info, the process_* families and the engine work
// families on reg; the engine work is handed back for the engine to observe.
[[nodiscard]] errors::Result<std::shared_ptr<EngineWork>> Register(prometheus::GatherRegistry& reg);

}  // namespace corvath::selfmetrics
