/*
 * Runs the engine tool's image listing as JSON for each call and reads it with the one parser made
 * in the constructor.
 */
#include "internal/metrics/collectors/image/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {

ToolSource::ToolSource(core::Tool tool) : tool_(std::move(tool)), parser_(NewParser()) {}

errors::Result<Status> ToolSource::Images(const core::ScrapeContext& ctx) const {
  auto status = core::ReadListing(tool_, ctx, {"images", "--format", "json"}, "images", "image", *parser_);
  return status;
}

}  // namespace corvath::metrics::image
