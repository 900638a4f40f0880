#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/image/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::image {

// Where the image collector gets its records from.
class Source {
 public:
  virtual ~Source() = default;
  // The engine's local images.
  [[nodiscard]] virtual errors::Result<Status> Images(const core::ScrapeContext& ctx) const = 0;
};

// The engine's command-line tool: one "podman images" command.
class ToolSource final : public Source {
 public:
  explicit ToolSource(core::Tool tool);
  errors::Result<Status> Images(const core::ScrapeContext& ctx) const override;

 private:
  core::Tool tool_;
  std::unique_ptr<Parser> parser_;
};

}  // namespace corvath::metrics::image
