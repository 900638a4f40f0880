#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/tool/tool.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {

// The engine's command-line tool: the listing, one statistics command for
// all containers and an inspection per container, one after another. With
// batched the statistics and the inspections run side by side and the
// inspections go as "inspect ID…" in chunks; a container missing from a
// chunk's answer went away and is left out. A container keep refuses is
// dropped after the listing, before any other command. Its messages go to
// logger; its readings parse with parsers lent by parsers. The listing's
// labels are read only withLabels.
class ToolSource final : public PartialSource {
 public:
  ToolSource(tool::Tool tool, logger::Logger& logger, bool batched = false,
             std::shared_ptr<core::ParserPool> parsers = std::make_shared<core::ParserPool>(), NameFilter keep = {},
             bool withLabels = true);
  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override;
  // With ids: "ps -a --filter id=ID…" in chunks, then the batched inspection.
  errors::Result<Status> Listed(const core::ScrapeContext& ctx, const std::vector<std::string>* ids,
                                std::vector<std::string>& failed) const override;
  void Stats(Status& status, const core::ScrapeContext& ctx) const override { readStats(status, ctx); }

 private:
  errors::Result<Status> readListing(const core::ScrapeContext& ctx, const std::vector<std::string>& filters = {}) const;
  void readStats(Status& status, const core::ScrapeContext& ctx) const;
  std::vector<core::Inspection> inspect(std::vector<Container>& containers, const core::ScrapeContext& ctx) const;

  tool::Tool tool_;
  logger::Logger* logger_;
  defaultParser parser_;
  std::shared_ptr<core::ParserPool> parsers_;
  bool batched_;
  NameFilter keep_;
};

// A collector running the engine tool containerTool, one command at a time.
std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger);

}  // namespace corvath::metrics::container
