/*
 * Holds the table of engine object kinds, in which each row joins the ways to read a kind from the
 * tool or from REST, to keep it in a watched engine and to collect it. Most pieces come from small
 * factories that return lambdas; container and pod have functions of their own. No source exists
 * when the table is built: an engine makes them later by calling a row's piece with its
 * SourceInputs, and a watched engine then wraps them with its WatchInputs.
 */
#include "internal/metrics/engine/kinds.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/container/kernel_source.h"
#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "internal/metrics/watch/watch_state.h"
#include "internal/metrics/rest/paths.h"
#include "internal/metrics/tool/container.h"
#include "internal/metrics/tool/listings.h"
#include "internal/metrics/tool/pod.h"

namespace corvath::metrics {
namespace {

// A collector made of its source and the collectors' logger.
template <typename Collector, typename Status>
std::shared_ptr<const Collector> Collected(SourceOf<Status> source, const Loggers& logs, const container::Options&) {
  // The container options go unused; the parameter is there so that this has the signature that a
  // row's collector piece calls, the same as ContainerKind.
  return std::make_shared<const Collector>(std::move(source), logs.collectors);
}

// The image listing's reader, made once with its patterns.
std::shared_ptr<const image::Parser> ImageParser() { return image::NewParser(); }

// A kind that is one listing of the tool, read by parser.
template <typename Parser>
auto ToolListedAs(tool::ToolListing listing,
                  std::shared_ptr<const Parser> parser = std::make_shared<const Parser>()) {
  // The lambda owns the listing and a share of the parser, so sources made from one row use the
  // same parser object. kit is needed only during the call.
  return [listing = std::move(listing), parser](std::string_view name, const SourceInputs& kit) {
    return tool::NewListingSource(kit.tool(name, kTool), listing, parser);
  };
}

// A kind that is one listing of the REST service, at the API's path.
template <typename Status>
auto RestListed(std::string_view path, errors::Result<Status> (*read)(std::string_view)) {
  // path is captured as a view, so its text must live as long as the table; the string literals in
  // Table do. A rest piece may use kit.requests but not kit.tool, which NewRestEngine leaves
  // empty: calling an empty std::function throws. For the tool pieces it is the other way round.
  return [path, read](std::string_view name, const SourceInputs& kit) -> SourceOf<Status> {
    return std::make_shared<RestListing<Status>>(kit.requests(name), ApiTarget(path), name, read);
  };
}

// A kind kept whole by a watched engine until an event of type events
// (none: until the next resync).
template <typename Status>
auto KeptWhole(std::string_view events) {
  // events is a view as well and ends up in the kept source, so it needs text that lives on, such
  // as a literal. All kinds of one watched engine get the same kit.state.
  return [events](SourceOf<Status> inner, const WatchInputs& kit) -> SourceOf<Status> {
    return std::make_shared<KeptKind<Status>>(std::move(inner), kit.state, events);
  };
}

// The versions change only when the engine is upgraded: a reading is reused
// for info_ttl.
template <typename Make>
auto Reused(Make make) {
  // Wraps another row piece, from tool or REST alike, and makes a new inner source on each call,
  // so no reading is shared between engines through it. In a watched engine KeptWhole wraps the
  // result once more, and both rules of reuse then apply to the system kind.
  return [make](std::string_view name, const SourceInputs& kit) -> SourceOf<system::Status> {
    return std::make_shared<system::ReusingSource>(make(name, kit), kit.settings.infoTTL, kit.clock);
  };
}

// The engine's containers, with the kernel's statistics when those are asked for.
SourceOf<container::Status> WithStatistics(std::shared_ptr<const container::PartialSource> engine,
                                               const SourceInputs& kit) {
  // Returned unwrapped, the source is still a PartialSource underneath, which is what
  // KeptContainersOf looks for with its dynamic cast.
  if (!kit.settings.kernel) return engine;
  return std::make_shared<container::KernelStatsSource>(std::move(engine), kit.settings.kernel, kit.logs.service);
}

// Falls back to kContainerTool, unlike the other kinds, which fall back to kTool. The statistics
// feed of a watched engine uses the same default, so the two have to change together.
SourceOf<container::Status> ContainersFromTool(std::string_view name, const SourceInputs& kit) {
  return WithStatistics(std::make_shared<container::ToolSource>(kit.tool(name, kContainerTool), kit.logs.service,
                                                                kit.fast, kit.parsers, kit.settings.keepContainer,
                                                                kit.settings.containerLabels),
                        kit);
}

SourceOf<container::Status> ContainersFromRest(std::string_view name, const SourceInputs& kit) {
  return WithStatistics(NewRestContainers(kit.requests(name), kit.logs.service, kit.parsers,
                                          kit.settings.keepContainer, kit.settings.containerLabels),
                        kit);
}

// One by one when the source can read some alone; else on every scrape.
SourceOf<container::Status> KeptContainersOf(SourceOf<container::Status> inner, const WatchInputs& kit) {
  // The cast copies the pointer and leaves inner intact, so inner can still be returned when the
  // cast gives null.
  auto partial = std::dynamic_pointer_cast<const container::PartialSource>(inner);
  if (!partial) return inner;
  return NewKeptContainers(std::move(partial), kit.state, kit.stats);
}

// The container kind writes to the service's logger, with the options the
// configuration gives it.
std::shared_ptr<const container::ContainerCollector> ContainerKind(SourceOf<container::Status> source,
                                                                  const Loggers& logs,
                                                                  const container::Options& options) {
  // Takes logs.service where Collected takes logs.collectors, and is the one collector piece that
  // passes options on.
  return container::NewCollector(std::move(source), logs.service, options);
}

SourceOf<pod::Status> PodsFromTool(std::string_view name, const SourceInputs& kit) {
  return std::make_shared<pod::ToolSource>(kit.tool(name, kTool), kit.logs.collectors, kit.fast, kit.parsers);
}

SourceOf<pod::Status> PodsFromRest(std::string_view name, const SourceInputs& kit) {
  return NewRestPods(kit.requests(name), kit.logs.collectors, kit.parsers);
}

// The rows must stand in the order of the KindRows tuple, and the fields in the order Row declares
// them, or this does not compile. A new kind therefore needs its type in KindRows as well as a row
// here. Image hands over its parser because that one comes from NewParser, while the other
// listings construct theirs by default.
KindRows Table() {
  return {
      Row<container::Status, container::ContainerCollector>{
          .name = "container",
          .tool = ContainersFromTool,
          .rest = ContainersFromRest,
          .kept = KeptContainersOf,
          .collector = ContainerKind,
      },
      Row<image::Status, image::Collector>{
          .name = "image",
          .tool = ToolListedAs(image::ListingCommand(), ImageParser()),
          .rest = RestListed("images/json", image::ReadRestListing),
          .kept = KeptWhole<image::Status>("image"),
          .collector = Collected<image::Collector, image::Status>,
      },
      Row<pod::Status, pod::Collector>{
          .name = "pod",
          .tool = PodsFromTool,
          .rest = PodsFromRest,
          .kept = KeptWhole<pod::Status>("pod"),
          .collector = Collected<pod::Collector, pod::Status>,
      },
      Row<network::Status, network::Collector>{
          .name = "network",
          .tool = ToolListedAs<network::Parser>(network::ListingCommand()),
          .rest = RestListed("networks/json", network::ReadRestListing),
          .kept = ReadOnEveryScrape{},  // networks have no events to follow
          .collector = Collected<network::Collector, network::Status>,
      },
      Row<volume::Status, volume::Collector>{
          .name = "volume",
          .tool = ToolListedAs<volume::Parser>(volume::ListingCommand()),
          .rest = RestListed("volumes/json", volume::ReadRestListing),
          .kept = KeptWhole<volume::Status>("volume"),
          .collector = Collected<volume::Collector, volume::Status>,
      },
      Row<system::Status, system::Collector>{
          .name = "system",
          .tool = Reused(ToolListedAs<system::Parser>(system::ListingCommand())),
          .rest = Reused(RestListed("info", system::ReadRestInfo)),
          .kept = KeptWhole<system::Status>(""),
          .collector = Collected<system::Collector, system::Status>,
      },
  };
}

}  // namespace

const KindRows& Kinds() {
  // Built on the first call, once even if several threads arrive together, and never changed
  // after. References to rows and views of their names stay valid while the program runs.
  static const KindRows table = Table();
  return table;
}

std::vector<std::string> KindNames() {
  std::vector<std::string> names;
  // Yields container, image, pod, network, volume, system. MakeSources compares disabled names
  // with these exactly, so "Pod" would disable nothing.
  ForEachKind([&](const auto& row) { names.emplace_back(row.name); });
  return names;
}

}  // namespace corvath::metrics
