/*
 * Builds the source that runs the tool's volume listing and parses what it prints.
 */
#include "internal/metrics/collectors/volume/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::volume {

core::ToolListing ListingCommand() { return {{"volume", "ls", "--format", "json"}, "volume ls", "volume"}; }

std::shared_ptr<const Source> NewToolSource(core::Tool tool) {
  // Held by shared_ptr so that copies of the lambda share one parser.
  auto read = [p = std::make_shared<defaultParser>()](std::string_view out) { return p->Parse(out); };
  return std::make_shared<core::ToolListingSource<Status>>(std::move(tool), ListingCommand(), std::move(read));
}

}  // namespace corvath::metrics::volume
