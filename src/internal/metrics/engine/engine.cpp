#include "internal/metrics/engine/engine.h"

namespace corvath::metrics {

core::WorkObserver ObserverOf(const EngineObserver& observe, std::string_view kind) {
  if (!observe) return {};
  return [observe, kind = std::string(kind)](bool ok, double seconds) { observe(kind, ok, seconds); };
}

std::shared_ptr<budget::MemoryBudget> NewAnswerBudget(const EngineSettings& settings) {
  return std::make_shared<budget::MemoryBudget>(settings.maxOutput);
}

void EngineSources::Put(std::string_view kind, std::shared_ptr<const core::AnySource> source) {
  sources_.insert_or_assign(std::string(kind), std::move(source));
}

std::shared_ptr<const core::AnySource> EngineSources::Find(std::string_view kind) const {
  auto found = sources_.find(kind);
  return found == sources_.end() ? nullptr : found->second;
}

}  // namespace corvath::metrics
