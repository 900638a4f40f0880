/*
 * Pairs the engine's image listing command with a parser to make a tool-backed source.
 */
#include "internal/metrics/collectors/image/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {

core::ToolListing ListingCommand() { return {{"images", "--format", "json"}, "images", "image"}; }

std::shared_ptr<const Source> NewToolSource(core::Tool tool) {
  // The parser is held by shared_ptr so that the lambda stays copyable and keeps it alive.
  auto read = [p = std::shared_ptr<Parser>(NewParser())](std::string_view out) { return p->Parse(out); };
  return std::make_shared<core::ToolListingSource<Status>>(std::move(tool), ListingCommand(), std::move(read));
}

}  // namespace corvath::metrics::image
