#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/image/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::image {

// Where the image collector gets its records: the engine's local images.
using Source = core::Source<Status>;

}  // namespace corvath::metrics::image
