#pragma once

namespace corvath::metrics {

// Start-up wiring of the engine collectors: insists that
// /etc/mireval/corvath.yaml can be read as YAML (else logs and exits 1),
// builds the collectors' logger and the collector set, wraps it in the
// scrape wrapper and registers that into the default registry.
void Init();

}  // namespace corvath::metrics
