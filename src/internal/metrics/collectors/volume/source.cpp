/*
 * Lists the engine's volumes with a single tool command.
 */
#include "internal/metrics/collectors/volume/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {

ToolSource::ToolSource(core::Tool tool) : tool_(std::move(tool)), parser_(std::make_unique<defaultParser>()) {}

errors::Result<Status> ToolSource::Volumes(const core::ScrapeContext& ctx) const {
  // The parser's Parse also takes the text table, should the output not be JSON.
  auto status = core::ReadListing(tool_, ctx, {"volume", "ls", "--format", "json"}, "volume ls", "volume", *parser_);
  return status;
}

}  // namespace corvath::metrics::volume
