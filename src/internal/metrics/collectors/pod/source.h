#pragma once

#include <memory>

#include "internal/metrics/collectors/core/inspection.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::pod {

// Where the pod collector gets its records: the engine's pods with their
// inspection merged in.
using Source = core::Source<Status>;

// Logs a pod's failed inspection at debug level; the pod keeps what the
// listing said.
void ReportInspection(logger::Logger& log, const Pod& pod, const core::Inspection& inspection);

// The engine's command-line tool: "pod ls", then one "pod inspect ID" per
// pod, or with batched "pod inspect ID…" in chunks. A pod whose
// inspection fails keeps what the listing said; that is logged at debug.
// Its readings parse with parsers lent by parsers.
class ToolSource final : public Source {
 public:
  ToolSource(core::Tool tool, logger::Logger& logger, bool batched = false,
             std::shared_ptr<core::ParserPool> parsers = std::make_shared<core::ParserPool>());
  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override;

 private:
  core::Tool tool_;
  logger::Logger* logger_;
  bool batched_;
  defaultParser parser_;
  std::shared_ptr<core::ParserPool> parsers_;
};

}  // namespace corvath::metrics::pod
