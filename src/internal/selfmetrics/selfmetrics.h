#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/selfmetrics/engine_work.h"
#include "pkg/errors/errors.h"
#include "pkg/prometheus/registry.h"

namespace corvath::selfmetrics {

// Registers corvath_build_info, the process_* families and the engine work
// families on reg, the engine work for the kinds named kinds; it is handed
// back for the engine to observe.
[[nodiscard]] errors::Result<std::shared_ptr<EngineWork>> Register(prometheus::GatherRegistry& reg,
                                                                   std::vector<std::string> kinds);

}  // namespace corvath::selfmetrics
