#pragma once

#include "pkg/prometheus/gather_context.h"

namespace corvath::metrics::core {

// What bounds one scrape's engine work: the gather's context, handed down
// from the exposition handler. Every engine command of the scrape is killed
// when its deadline passes or its stop is requested.
using ScrapeContext = prometheus::GatherContext;

}  // namespace corvath::metrics::core
