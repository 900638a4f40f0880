#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/image/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::image {

// Where the image collector gets its records: the engine's local images.
using Source = core::Source<Status>;

// The tool's listing command of the kind.
core::ToolListing ListingCommand();

// The engine's command-line tool: one "podman images" command.
std::shared_ptr<const Source> NewToolSource(core::Tool tool);

}  // namespace corvath::metrics::image
