// Placeholder until the encoders land.
#include "pkg/prometheus/exposition.h"

namespace corvath::prometheus {
ExpositionResult ServeExposition(const GatherRegistry&, std::string_view, std::string_view) {
  return {200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", "", ""};
}
}  // namespace corvath::prometheus
