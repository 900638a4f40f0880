#include "internal/metrics/collectors/system/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::system {

ReusingSource::ReusingSource(std::shared_ptr<const Source> inner, std::chrono::nanoseconds ttl,
                             std::shared_ptr<clock::Clock> clock)
    : inner_(std::move(inner)), ttl_(ttl), clock_(std::move(clock)) {}

errors::Result<Status> ReusingSource::Read(const core::ScrapeContext& ctx) const {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return inner_->Read(ctx);
  {
    std::lock_guard lock(mu_);
    if (kept_ && clock_->Since(kept_->at) < ttl_) return kept_->status;
  }
  // Asked outside the lock: a slow engine must not hold up a scrape that
  // finds a fresh reading meanwhile. Two scrapes may both ask; the later
  // good reading is kept.
  const clock::TimePoint asked = clock_->Now();
  auto status = inner_->Read(ctx);
  if (status) {
    std::lock_guard lock(mu_);
    kept_ = Kept{*status, asked};
  }
  return status;
}

}  // namespace corvath::metrics::system
