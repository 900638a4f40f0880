#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {

// Where the container collector gets its records from.
class Source {
 public:
  virtual ~Source() = default;
  // Every container the engine knows, in listing order, with its statistics
  // and inspection merged in. Fails only when the listing cannot be had.
  [[nodiscard]] virtual errors::Result<Status> Containers(const core::ScrapeContext& ctx) const = 0;
};

// Which containers to report, by name; empty: every one.
using NameFilter = std::function<bool(std::string_view name)>;

// Drops from status the containers keep refuses.
void KeepOnly(Status& status, const NameFilter& keep);

// The engine's command-line tool: the listing, one statistics command for
// all containers and an inspection per container, one after another. With
// batched the statistics and the inspections run side by side and the
// inspections go as "inspect ID…" in chunks; a container missing from a
// chunk's answer went away and is left out. A container keep refuses is
// dropped after the listing, before any other command. Its messages go to
// logger; its readings parse with parsers lent by parsers.
class ToolSource final : public Source {
 public:
  ToolSource(core::Tool tool, logger::Logger& logger, bool batched = false,
             std::shared_ptr<core::ParserPool> parsers = std::make_shared<core::ParserPool>(), NameFilter keep = {});
  errors::Result<Status> Containers(const core::ScrapeContext& ctx) const override;

 private:
  errors::Result<Status> readListing(const core::ScrapeContext& ctx) const;
  void readStats(Status& status, const core::ScrapeContext& ctx) const;
  void inspectEach(Status& status, const core::ScrapeContext& ctx) const;
  // Inspects in chunks; gives back which containers the answers lacked.
  std::vector<bool> inspectInChunks(Status& status, const core::ScrapeContext& ctx) const;

  void warnInspectFailed(const Container& c, const errors::Error& err) const;

  core::Tool tool_;
  logger::Logger* logger_;
  defaultParser parser_;
  std::shared_ptr<core::ParserPool> parsers_;
  bool batched_;
  NameFilter keep_;
};

// The IDs split into runs of at most maxIDs IDs and maxBytes bytes of
// arguments each (an ID longer than maxBytes goes alone), so that one
// command line stays well inside the system's argument limit.
std::vector<std::vector<std::string>> InspectChunks(const std::vector<std::string>& ids, std::size_t maxIDs,
                                                    std::size_t maxBytes);

}  // namespace corvath::metrics::container
