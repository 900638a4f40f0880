// Placeholder until signal handling lands.
#include "pkg/utils/signal.h"

namespace corvath::utils {
void BlockStopSignals() {}
void HandleSignals(const std::function<void()>&) {}
}  // namespace corvath::utils
