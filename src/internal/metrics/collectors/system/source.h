#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/system/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::system {

// Where the system collector gets its records: the versions of the engine and its helpers.
using Source = core::Source<Status>;

// Reuses a good reading of another source for ttl (the versions change only
// when the engine is upgraded); a failed reading is never kept or reused.
class ReusingSource final : public Source {
 public:
  ReusingSource(std::shared_ptr<const Source> inner, std::chrono::nanoseconds ttl, std::shared_ptr<clock::Clock> clock);
  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override;

 private:
  struct Kept {
    Status status;
    clock::TimePoint at;
  };
  std::shared_ptr<const Source> inner_;
  std::chrono::nanoseconds ttl_;
  std::shared_ptr<clock::Clock> clock_;
  mutable std::mutex mu_;
  mutable std::optional<Kept> kept_;
};

}  // namespace corvath::metrics::system
