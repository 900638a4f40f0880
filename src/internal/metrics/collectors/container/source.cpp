#include "internal/metrics/collectors/container/source.h"

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace corvath::metrics::container {
namespace {

errors::Error UnsafeIDError() {
  static const errors::Error err =
      errors::Error::New("refusing to pass a container ID that begins with \"-\" to the engine");
  return err;
}

}  // namespace

void ReportInspection(logger::Logger& log, Container& c, const core::Inspection& inspection) {
  c.Health = -1;
  if (inspection.outcome == core::Inspected::Unreadable) {
    log.Warn(fmt::format("Failed to parse inspect output for container {}", c.ID), {{"error", *inspection.error}});
  } else {
    log.Warn(fmt::format("Failed to inspect container {}", c.ID), {{"error", inspection.error.value_or(UnsafeIDError())}});
  }
}

}  // namespace corvath::metrics::container
