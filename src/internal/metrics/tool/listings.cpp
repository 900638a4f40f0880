#include "internal/metrics/tool/listings.h"

#include <string_view>
#include <utility>

namespace corvath::metrics {

namespace image {

tool::ToolListing ListingCommand() { return {{"images", "--format", "json"}, "images", "image"}; }

std::shared_ptr<const Source> NewToolSource(tool::Tool tool) {
  auto read = [p = std::shared_ptr<Parser>(NewParser())](std::string_view out) { return p->Parse(out); };
  return std::make_shared<tool::ToolListingSource<Status>>(std::move(tool), ListingCommand(), std::move(read));
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(tool::Tool(std::move(tool), timeout)), logger);
}

}  // namespace image

namespace network {

tool::ToolListing ListingCommand() { return {{"network", "ls", "--format", "json"}, "network ls", "network"}; }

std::shared_ptr<const Source> NewToolSource(tool::Tool tool) {
  auto read = [p = std::make_shared<defaultParser>()](std::string_view out) { return p->Parse(out); };
  return std::make_shared<tool::ToolListingSource<Status>>(std::move(tool), ListingCommand(), std::move(read));
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(tool::Tool(std::move(tool), timeout)), logger);
}

}  // namespace network

namespace volume {

tool::ToolListing ListingCommand() { return {{"volume", "ls", "--format", "json"}, "volume ls", "volume"}; }

std::shared_ptr<const Source> NewToolSource(tool::Tool tool) {
  auto read = [p = std::make_shared<defaultParser>()](std::string_view out) { return p->Parse(out); };
  return std::make_shared<tool::ToolListingSource<Status>>(std::move(tool), ListingCommand(), std::move(read));
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(tool::Tool(std::move(tool), timeout)), logger);
}

}  // namespace volume

namespace system {

tool::ToolListing ListingCommand() { return {{"system", "info", "--format", "json"}, "system info", "system"}; }

std::shared_ptr<const Source> NewToolSource(tool::Tool tool) {
  auto read = [p = std::make_shared<defaultParser>()](std::string_view out) { return p->Parse(out); };
  return std::make_shared<tool::ToolListingSource<Status>>(std::move(tool), ListingCommand(), std::move(read));
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(tool::Tool(std::move(tool), timeout)), logger);
}

}  // namespace system

}  // namespace corvath::metrics
