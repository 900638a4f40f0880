#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/network/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::network {

// Where the network collector gets its records from.
class Source {
 public:
  virtual ~Source() = default;
  // The engine's networks.
  [[nodiscard]] virtual errors::Result<Status> Networks(const core::ScrapeContext& ctx) const = 0;
};

// The engine's command-line tool: one "podman network ls" command.
class ToolSource final : public Source {
 public:
  explicit ToolSource(core::Tool tool);
  errors::Result<Status> Networks(const core::ScrapeContext& ctx) const override;

 private:
  core::Tool tool_;
  std::unique_ptr<Parser> parser_;
};

}  // namespace corvath::metrics::network
