#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/volume/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::volume {

// Where the volume collector gets its records from.
class Source {
 public:
  virtual ~Source() = default;
  // The engine's volumes.
  [[nodiscard]] virtual errors::Result<Status> Volumes(const core::ScrapeContext& ctx) const = 0;
};

// The engine's command-line tool: one "podman volume ls" command.
class ToolSource final : public Source {
 public:
  explicit ToolSource(core::Tool tool);
  errors::Result<Status> Volumes(const core::ScrapeContext& ctx) const override;

 private:
  core::Tool tool_;
  std::unique_ptr<Parser> parser_;
};

}  // namespace corvath::metrics::volume
