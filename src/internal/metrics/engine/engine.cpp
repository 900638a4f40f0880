/*
 * Gives engines two small helpers: an observer bound to one kind, and a memory budget as large as
 * a single answer may be.
 */
#include "internal/metrics/engine/engine.h"

namespace corvath::metrics {

core::WorkObserver ObserverOf(const EngineObserver& observe, std::string_view kind) {
  if (!observe) return {};
  // Copies the name, since the observer may outlive the caller's view.
  return [observe, kind = std::string(kind)](bool ok, double seconds) { observe(kind, ok, seconds); };
}

std::shared_ptr<budget::MemoryBudget> NewAnswerBudget(const EngineSettings& settings) {
  return std::make_shared<budget::MemoryBudget>(settings.maxOutput);
}

}  // namespace corvath::metrics
