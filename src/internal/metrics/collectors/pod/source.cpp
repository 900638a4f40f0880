/*
 * Turns the outcome of a pod's failed inspection into one debug line.
 */
#include "internal/metrics/collectors/pod/source.h"

namespace corvath::metrics::pod {

void ReportInspection(logger::Logger& log, const Pod& pod, const core::Inspection& inspection) {
  switch (inspection.outcome) {
    // This case builds its own error text; the others dereference inspection.error, so it must be
    // set for them.
    case core::Inspected::Unsafe:
      log.Debug("Failed to inspect pod",
                {{"error", errors::Error::New("pod ID begins with \"-\"; not passed to the engine")}, {"pod_id", pod.ID}});
      break;
    case core::Inspected::Unreadable:
    case core::Inspected::BatchUnreadable:
      log.Debug("Failed to parse pod inspect output", {{"error", *inspection.error}, {"pod_id", pod.ID}});
      break;
    default:
      log.Debug("Failed to inspect pod", {{"error", *inspection.error}, {"pod_id", pod.ID}});
  }
}

}  // namespace corvath::metrics::pod
