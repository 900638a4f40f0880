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

// The kinds that are one listing of the tool: their commands, and each
// kind's collector over the tool alone, one command at a time.
namespace corvath::metrics {

namespace image { tool::ToolListing ListingCommand(); }
namespace network { tool::ToolListing ListingCommand(); }
namespace volume { tool::ToolListing ListingCommand(); }
namespace system { tool::ToolListing ListingCommand(); }

// A collector reading the engine tool named tool ("podman" runs it from
// PATH), each command with a deadline of timeout.
namespace image { std::unique_ptr<Collector> NewCollector(logger::Logger&, std::chrono::nanoseconds, std::string tool); }
namespace network { std::unique_ptr<Collector> NewCollector(logger::Logger&, std::chrono::nanoseconds, std::string tool); }
namespace volume { std::unique_ptr<Collector> NewCollector(logger::Logger&, std::chrono::nanoseconds, std::string tool); }
namespace system { std::unique_ptr<Collector> NewCollector(logger::Logger&, std::chrono::nanoseconds, std::string tool); }

}  // namespace corvath::metrics
