#pragma once

#include <memory>

#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::pod {

// Where the pod collector gets its records from.
class Source {
 public:
  virtual ~Source() = default;
  // The engine's pods with their inspection merged in.
  [[nodiscard]] virtual errors::Result<Status> Pods(const core::ScrapeContext& ctx) const = 0;
};

// The engine's command-line tool: "pod ls", then one "pod inspect ID" per
// pod, or with batched one "pod inspect ID…" for all of them. A pod whose
// inspection fails keeps what the listing said; that is logged at debug.
// Its readings parse with parsers lent by parsers.
class ToolSource final : public Source {
 public:
  ToolSource(core::Tool tool, logger::Logger& logger, bool batched = false,
             std::shared_ptr<core::ParserPool> parsers = std::make_shared<core::ParserPool>());
  errors::Result<Status> Pods(const core::ScrapeContext& ctx) const override;

 private:
  void inspectEach(Status& status, const core::ScrapeContext& ctx) const;
  void inspectAll(Status& status, const core::ScrapeContext& ctx) const;

  core::Tool tool_;
  logger::Logger* logger_;
  bool batched_;
  defaultParser parser_;
  std::shared_ptr<core::ParserPool> parsers_;
};

}  // namespace corvath::metrics::pod
