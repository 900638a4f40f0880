/*
 * Logs failed container inspections and marks the health of those containers unknown.
 * ReadInspected passes each failure to Add, which warns at once or tallies it by cause, then calls
 * Log after the last one to write the tallies.
 */
#include "internal/metrics/collectors/container/source.h"

#include <algorithm>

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
    // Unreadable must come with an error set; only the other branch has a fallback, for Unsafe,
    // which carries none.
    log.Warn(fmt::format("Failed to parse inspect output for container {}", c.ID), {{"error", *inspection.error}});
  } else {
    log.Warn(fmt::format("Failed to inspect container {}", c.ID), {{"error", inspection.error.value_or(UnsafeIDError())}});
  }
}

void InspectionReport::Add(Container& c, const core::Inspection& inspection) {
  // A record's own unreadable answer says something of that container alone.
  if (!summed_ || inspection.outcome == core::Inspected::Unreadable) return ReportInspection(*log_, c, inspection);
  // This path bypasses ReportInspection, so the health is set here too.
  c.Health = -1;
  const errors::Error error = inspection.error.value_or(UnsafeIDError());
  std::string cause = error.Text();
  // Causes match by error text: three containers failing with the same text leave one entry whose
  // count is 3.
  auto same = std::ranges::find(causes_, cause, &Cause::text);
  if (same == causes_.end()) {
    causes_.push_back({std::move(cause), error, c.ID, 1});
  } else {
    ++same->containers;
  }
}

void InspectionReport::Log() const {
  for (const Cause& cause : causes_) {
    if (cause.containers == 1) {
      log_->Warn(fmt::format("Failed to inspect container {}", cause.firstID), {{"error", cause.error}});
    } else {
      log_->Warn(fmt::format("Failed to inspect {} containers", cause.containers), {{"error", cause.error}});
    }
  }
}

}  // namespace corvath::metrics::container
