#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/config.h"
#include "internal/metrics/collectors/container/container.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics {

// What the operator chose to read and report, fixed at start-up.
struct Selection {
  // Switched-off kinds, in the kinds' order: no engine command, no family.
  std::vector<std::string> disabledKinds;
  // Whether a container, by name, is read and reported; empty: every one.
  std::function<bool(std::string_view name)> keepContainer;
  container::Options containerOptions;

  bool Enabled(std::string_view kind) const;
};

// The selection of cfg's collectors and containers keys. An unknown kind, an
// expression that does not compile or an unknown label name fails with the
// key and the value named, e.g. `invalid containers.include "(": missing ): (`.
errors::Result<Selection> ReadSelection(const exporter::Config& cfg);

}  // namespace corvath::metrics
