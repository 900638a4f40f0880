#pragma once

#include <string>
#include <string_view>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::core {

// A kind's source whatever its records, as an engine holds its kinds side
// by side; the kind's collector knows the type of the records.
class AnySource {
 public:
  virtual ~AnySource() = default;
};

// Where a kind's collector gets its records from.
template <typename Status>
class Source : public AnySource {
 public:
  [[nodiscard]] virtual errors::Result<Status> Read(const ScrapeContext& ctx) const = 0;
};

}  // namespace corvath::metrics::core
