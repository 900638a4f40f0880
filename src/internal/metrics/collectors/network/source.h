#pragma once

#include <memory>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/network/parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::network {

// Where the network collector gets its records: the engine's networks.
using Source = core::Source<Status>;

// The tool's listing command of the kind.
core::ToolListing ListingCommand();

// The engine's command-line tool: one "podman network ls" command.
std::shared_ptr<const Source> NewToolSource(core::Tool tool);

}  // namespace corvath::metrics::network
