#include "internal/metrics/tool/listings.h"

#include <utility>

namespace corvath::metrics {
namespace {

template <typename Collector, typename Parser>
std::unique_ptr<Collector> ListingCollector(tool::ToolListing listing, std::shared_ptr<const Parser> parser,
                                            logger::Logger& logger, std::chrono::nanoseconds timeout,
                                            std::string path) {
  auto source = tool::NewListingSource(tool::Tool(std::move(path), timeout), std::move(listing), std::move(parser));
  return std::make_unique<Collector>(std::move(source), logger);
}

}  // namespace

tool::ToolListing image::ListingCommand() { return {{"images", "--format", "json"}, "images", "image"}; }
tool::ToolListing network::ListingCommand() { return {{"network", "ls", "--format", "json"}, "network ls", "network"}; }
tool::ToolListing volume::ListingCommand() { return {{"volume", "ls", "--format", "json"}, "volume ls", "volume"}; }
tool::ToolListing system::ListingCommand() {
  return {{"system", "info", "--format", "json"}, "system info", "system"};
}

std::unique_ptr<image::Collector> image::NewCollector(logger::Logger& log, std::chrono::nanoseconds t, std::string p) {
  return ListingCollector<Collector>(ListingCommand(), std::shared_ptr<const Parser>(NewParser()), log, t, std::move(p));
}
std::unique_ptr<network::Collector> network::NewCollector(logger::Logger& log, std::chrono::nanoseconds t,
                                                          std::string p) {
  return ListingCollector<Collector>(ListingCommand(), std::make_shared<const Parser>(), log, t, std::move(p));
}
std::unique_ptr<volume::Collector> volume::NewCollector(logger::Logger& log, std::chrono::nanoseconds t,
                                                        std::string p) {
  return ListingCollector<Collector>(ListingCommand(), std::make_shared<const Parser>(), log, t, std::move(p));
}
std::unique_ptr<system::Collector> system::NewCollector(logger::Logger& log, std::chrono::nanoseconds t,
                                                        std::string p) {
  return ListingCollector<Collector>(ListingCommand(), std::make_shared<const Parser>(), log, t, std::move(p));
}

}  // namespace corvath::metrics
