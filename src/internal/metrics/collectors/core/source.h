#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::core {

// Where a kind's collector gets its records from.
template <typename Status>
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual errors::Result<Status> Read(const ScrapeContext& ctx) const = 0;
};

}  // namespace corvath::metrics::core
