/*
 * Reads containers by running the container tool: ps for the listing, stats for the usage and
 * inspect for the details. Read and Listed pass these steps as callbacks to ReadInspected and
 * ReadListed, which run them. A failed listing is given back as an error to those callers, whereas
 * failed statistics are only logged. Each step borrows its JSON parser from the shared pool.
 */
#include "internal/metrics/tool/container.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/util.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {
// logger is kept by address and must outlive the source.
ToolSource::ToolSource(tool::Tool tool, logger::Logger& logger, bool batched,
                       std::shared_ptr<core::ParserPool> parsers, NameFilter keep, bool withLabels)
    : tool_(std::move(tool)),
      logger_(&logger),
      parser_(withLabels),
      parsers_(std::move(parsers)),
      batched_(batched),
      keep_(std::move(keep)) {}

errors::Result<Status> ToolSource::Read(const core::ScrapeContext& ctx) const {
  logger::Logger& log = *logger_;
  log.Debug("Collecting container metrics...");

  // One command at a time, the documented mode, names every failed container.
  return ReadInspected(
      [&] { return readListing(ctx); }, keep_, batched_, batched_, log, [&](Status& status) { readStats(status, ctx); },
      [&](std::vector<Container>& containers) { return inspect(containers, ctx); });
}

errors::Result<Status> ToolSource::Listed(const core::ScrapeContext& ctx, const std::vector<std::string>* ids,
                                          std::vector<std::string>& failed) const {
  return ReadListed(
      ids, [&] { return readListing(ctx); },
      [&](const std::vector<std::string>& chunk) {
        std::vector<std::string> filters;
        for (const auto& id : chunk) {
          // An ID that SafeToPass rejects is not put on the command line, so this listing does not
          // ask for its container.
          if (tool::SafeToPass(id)) filters.push_back("id=" + id);
        }
        // Without a filter the listing would be of every container.
        return filters.empty() ? errors::Result<Status>(Status{}) : readListing(ctx, filters);
      },
      keep_, *logger_, [&](std::vector<Container>& containers) { return inspect(containers, ctx); }, failed);
}

std::vector<core::Inspection> ToolSource::inspect(std::vector<Container>& containers,
                                                  const core::ScrapeContext& ctx) const {
  // One parser serves all inspections of this call; readStats borrows its own.
  auto parser = parsers_->Acquire();
  if (!batched_) return tool::InspectEach(tool_, ctx, {"inspect"}, containers, *parser, parseInspectOutput);
  // A chunk's output covers several containers and is merged into their records, while the branch
  // above reads one output per container.
  return tool::InspectInChunks(tool_, ctx, {"inspect"}, containers, *parser, mergeInspectOutput);
}

errors::Result<Status> ToolSource::readListing(const core::ScrapeContext& ctx,
                                               const std::vector<std::string>& filters) const {
  // -a lists stopped containers as well; without it only running ones would appear.
  std::vector<std::string> args = {"ps", "-a", "--format", "json"};
  for (const auto& f : filters) {
    // Each filter takes two arguments: id=ab12 gives ps -a --format json --filter id=ab12.
    args.push_back("--filter");
    args.push_back(f);
  }
  auto listing = tool_.Output(args, ctx);
  if (!listing) {
    logger_->Warn("Failed to execute container ps command", {{"error", listing.error()}});
    return errors::Fail(errors::Wrap(listing.error(), "failed to get container list"));
  }
  auto status = parser_.Parse(*parsers_->Acquire(), *listing);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "container parser error"));
  return status;
}

void ToolSource::readStats(Status& status, const core::ScrapeContext& ctx) const {
  logger::Logger& log = *logger_;
  // These four words are what the size check below counts, so adding a flag here means changing
  // that number.
  std::vector<std::string> args = {"stats", "--no-stream", "--format", "json"};
  args.reserve(args.size() + status.Containers.size());
  for (const auto& c : status.Containers) {
    if (tool::SafeToPass(c.ID)) args.push_back(c.ID);
  }
  // With no ID left the tool would report on every running container.
  if (args.size() == 4) return;
  auto stats = tool_.Output(args, ctx);
  if (!stats) {
    log.Warn("Failed to execute container stats command", {{"error", stats.error()}});
  } else if (auto merged = parser_.ParseStats(*parsers_->Acquire(), *stats, status); !merged) {
    log.Warn("Failed to parse container stats", {{"error", merged.error()}});
  }
}

// The source and the collector write to the same logger; batching, parsers, name filter and labels
// are left to the constructor's defaults.
std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger) {
  return NewCollector(std::make_shared<ToolSource>(tool::Tool(std::move(containerTool)), logger), logger);
}

}  // namespace corvath::metrics::container
