#pragma once

#include <memory>

#include "internal/metrics/collectors/core/inspection.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::pod {

// Where the pod collector gets its records: the engine's pods with their
// inspection merged in.
using Source = core::Source<Status>;

// Logs a pod's failed inspection at debug level; the pod keeps what the
// listing said.
void ReportInspection(logger::Logger& log, const Pod& pod, const core::Inspection& inspection);

}  // namespace corvath::metrics::pod
