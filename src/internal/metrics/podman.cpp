// Placeholder until the engine collector set lands.
#include "internal/metrics/podman.h"

namespace corvath::metrics {
void Init() {}
}  // namespace corvath::metrics
