/*
 * Keeps a per-thread pointer to the current scrape; nested scopes restore the previous one, and
 * with none set a default context is returned.
 */
#include "internal/metrics/collectors/core/scrape_context.h"

namespace corvath::metrics::core {
namespace {
thread_local const ScrapeContext* t_current = nullptr;
}

const ScrapeContext& CurrentScrape() {
  static const ScrapeContext kUnbounded{};
  return t_current ? *t_current : kUnbounded;
}

// Only the address is stored, so ctx must outlive this scope.
ScopedScrape::ScopedScrape(const ScrapeContext& ctx) : previous_(t_current) { t_current = &ctx; }

ScopedScrape::~ScopedScrape() { t_current = previous_; }

}  // namespace corvath::metrics::core
