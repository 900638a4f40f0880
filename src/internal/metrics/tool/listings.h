#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "internal/metrics/tool/tool.h"
#include "pkg/logger/logger.h"

// The kinds that are one listing of the tool: their commands and sources.
namespace corvath::metrics {

namespace image {

// The tool's listing command of the kind.
tool::ToolListing ListingCommand();
// The engine's command-line tool: one "podman images" command.
std::shared_ptr<const Source> NewToolSource(tool::Tool tool);
// A collector reading the engine tool named tool, one command at a time.
std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout,
                                        std::string tool = "podman");

}  // namespace image

namespace network {

// The tool's listing command of the kind.
tool::ToolListing ListingCommand();
// The engine's command-line tool: one "podman network ls" command.
std::shared_ptr<const Source> NewToolSource(tool::Tool tool);
// A collector reading the engine tool named tool, one command at a time.
std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout,
                                        std::string tool = "podman");

}  // namespace network

namespace volume {

// The tool's listing command of the kind.
tool::ToolListing ListingCommand();
// The engine's command-line tool: one "podman volume ls" command.
std::shared_ptr<const Source> NewToolSource(tool::Tool tool);
// A collector reading the engine tool named tool, one command at a time.
std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout,
                                        std::string tool = "podman");

}  // namespace volume

namespace system {

// The tool's listing command of the kind.
tool::ToolListing ListingCommand();
// The engine's command-line tool: one "podman system info" command.
std::shared_ptr<const Source> NewToolSource(tool::Tool tool);
// A collector reading the engine tool named tool, one command at a time.
std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout,
                                        std::string tool = "podman");

}  // namespace system

}  // namespace corvath::metrics
