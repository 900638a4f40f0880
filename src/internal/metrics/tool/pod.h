#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/pod/source.h"
#include "internal/metrics/tool/tool.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::pod {

// The engine's command-line tool: "pod ls", then one "pod inspect ID" per
// pod, or with batched "pod inspect ID…" in chunks. A pod whose
// inspection fails keeps what the listing said; that is logged at debug.
// Its readings parse with parsers lent by parsers.
class ToolSource final : public Source {
 public:
  ToolSource(tool::Tool tool, logger::Logger& logger, bool batched = false,
             std::shared_ptr<core::ParserPool> parsers = std::make_shared<core::ParserPool>());
  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override;

 private:
  tool::Tool tool_;
  logger::Logger* logger_;
  bool batched_;
  defaultParser parser_;
  std::shared_ptr<core::ParserPool> parsers_;
};

// A collector reading the engine tool named tool, one command at a time.
std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout,
                                        std::string tool = "podman");

}  // namespace corvath::metrics::pod
