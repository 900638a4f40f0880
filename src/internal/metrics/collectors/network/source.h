#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/network/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::network {

// Where the network collector gets its records: the engine's networks.
using Source = core::Source<Status>;

}  // namespace corvath::metrics::network
