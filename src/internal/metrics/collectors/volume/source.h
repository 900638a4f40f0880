#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/volume/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::volume {

// Where the volume collector gets its records: the engine's volumes.
using Source = core::Source<Status>;

}  // namespace corvath::metrics::volume
