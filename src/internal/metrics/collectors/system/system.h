#pragma once

#include <absl/time/time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"

// The versions of the engine and its helpers, one sample per version.
namespace corvath::metrics::system {

// Version texts of the engine and its helpers; empty when not reported.
struct Status {
  std::string APIVersion;
  std::string BuildahVersion;
  std::string ConmonVersion;
  std::string RuntimeVersion;
  absl::Time Timestamp;  // when the reading began
};

// Reads "system info" JSON output; there is no text form to fall back to.
class defaultParser {
 public:
  errors::Result<Status> Parse(std::string_view output) const;
};
using Parser = defaultParser;

// "conmon version 2.1.10, commit: abc" -> "2.1.10"; other texts unchanged.
std::string extractConmonVersion(std::string_view text);
// The first line of the runtime's version text.
std::string extractRuntimeVersion(std::string_view text);

// The versions as the engine's REST service (libpod API) reports them: the
// same JSON as the tool's "system info".
inline errors::Result<Status> ReadRestInfo(std::string_view answer) { return defaultParser().Parse(answer); }

extern const core::KindDefinition<Status> kKind;

using Source = core::Source<Status>;
using Collector = core::KindCollector<Status, Status, kKind>;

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
