/*
 * Runs the engine tool's network listing as JSON for each call and reads it with the parser owned
 * by the source.
 */
#include "internal/metrics/collectors/network/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {

ToolSource::ToolSource(core::Tool tool) : tool_(std::move(tool)), parser_(std::make_unique<defaultParser>()) {}

errors::Result<Status> ToolSource::Networks(const core::ScrapeContext& ctx) const {
  auto status = core::ReadListing(tool_, ctx, {"network", "ls", "--format", "json"}, "network ls", "network", *parser_);
  return status;
}

}  // namespace corvath::metrics::network
