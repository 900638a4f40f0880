#include "internal/metrics/engine/kinds.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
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

template <typename Status>
using SourceOfKind = std::shared_ptr<const core::Source<Status>>;

// One piece of a row; it has no empty form, so a row that leaves a piece
// out does not compile.
template <typename F>
struct Piece {
  template <typename G>
    requires std::is_constructible_v<F, G&&> && (!std::is_same_v<std::remove_cvref_t<G>, std::nullptr_t>)
  Piece(G&& g) : f(std::forward<G>(g)) {}  // NOLINT(google-explicit-constructor): rows are written with = ...
  F f;
};

// What a kind without events to follow is kept as: read on every scrape.
struct ReadOnEveryScrape {};

// A row as written: every piece of one kind reads or makes records of the
// same type, so the compiler checks that they fit.
template <typename Status>
struct Row {
  std::string_view name;
  Piece<std::function<SourceOfKind<Status>(std::string_view name, const SourceInputs&)>> tool;
  Piece<std::function<SourceOfKind<Status>(std::string_view name, const SourceInputs&)>> rest;
  Piece<std::variant<ReadOnEveryScrape, std::function<SourceOfKind<Status>(SourceOfKind<Status>, const WatchInputs&)>>>
      kept;
  Piece<std::function<Kind(std::string_view name, SourceOfKind<Status>, const Loggers&, const container::Options&)>>
      collector;
};

// The row as the engines hold it. A kind's source is only ever made by its
// own row, so the cast back to its type holds.
template <typename Status>
KindDef AsKindDef(Row<Status> row) {
  const std::string_view name = row.name;
  auto as = [](const AnySourcePtr& source) { return std::dynamic_pointer_cast<const core::Source<Status>>(source); };
  KindDef def{
      .name = name,
      .tool = [name, tool = row.tool.f](const SourceInputs& kit) -> AnySourcePtr { return tool(name, kit); },
      .rest = [name, rest = row.rest.f](const SourceInputs& kit) -> AnySourcePtr { return rest(name, kit); },
      .collector = [name, as, collector = row.collector.f](AnySourcePtr source, const Loggers& logs,
                                                           const container::Options& options) {
        return collector(name, as(source), logs, options);
      },
  };
  if (auto* kept = std::get_if<1>(&row.kept.f)) {
    def.kept = [as, kept = *kept](AnySourcePtr inner, const WatchInputs& kit) -> AnySourcePtr {
      return kept(as(inner), kit);
    };
  }
  return def;
}

// A kind run by collector c.
template <typename Collector>
Kind MakeKind(std::string_view name, std::shared_ptr<Collector> c) {
  return Kind{
      .name = std::string(name),
      .describe = [c](prometheus::DescSink& sink) { c->Describe(sink); },
      .read = [c](const core::ScrapeContext& ctx) -> KindReading {
        return [c, records = c->Read(ctx)](prometheus::SampleSink& sink) { return c->Send(records, sink); };
      },
  };
}

// A collector made of its source and the collectors' logger.
template <typename Collector, typename Status>
Kind Collected(std::string_view name, SourceOfKind<Status> source, const Loggers& logs, const container::Options&) {
  return MakeKind(name, std::make_shared<Collector>(std::move(source), logs.collectors));
}

// The image listing's reader, made once with its patterns.
std::shared_ptr<const image::Parser> ImageParser() { return image::NewParser(); }

// A kind that is one listing of the tool, read by parser.
template <typename Parser>
auto ToolListedAs(tool::ToolListing listing,
                  std::shared_ptr<const Parser> parser = std::make_shared<const Parser>()) {
  return [listing = std::move(listing), parser](std::string_view name, const SourceInputs& kit) {
    return tool::NewListingSource(kit.tool(name, kTool), listing, parser);
  };
}

// A kind that is one listing of the REST service, at the API's path.
template <typename Status>
auto RestListed(std::string_view path, errors::Result<Status> (*read)(std::string_view)) {
  return [path, read](std::string_view name, const SourceInputs& kit) -> SourceOfKind<Status> {
    return std::make_shared<RestListing<Status>>(kit.requests(name), ApiTarget(path), name, read);
  };
}

// A kind kept whole by a watched engine until an event of type events
// (none: until the next resync).
template <typename Status>
auto KeptWhole(std::string_view events) {
  return [events](SourceOfKind<Status> inner, const WatchInputs& kit) -> SourceOfKind<Status> {
    return std::make_shared<KeptKind<Status>>(std::move(inner), kit.state, events);
  };
}

// The versions change only when the engine is upgraded: a reading is reused
// for info_ttl.
template <typename Make>
auto Reused(Make make) {
  return [make](std::string_view name, const SourceInputs& kit) -> SourceOfKind<system::Status> {
    return std::make_shared<system::ReusingSource>(make(name, kit), kit.settings.infoTTL, kit.clock);
  };
}

SourceOfKind<container::Status> ContainersFromTool(std::string_view name, const SourceInputs& kit) {
  return std::make_shared<container::ToolSource>(kit.tool(name, kContainerTool), kit.logs.service, kit.fast,
                                                 kit.parsers, kit.settings.keepContainer, kit.settings.containerLabels);
}

SourceOfKind<container::Status> ContainersFromRest(std::string_view name, const SourceInputs& kit) {
  return NewRestContainers(kit.requests(name), kit.logs.service, kit.parsers, kit.settings.keepContainer,
                           kit.settings.containerLabels);
}

// One by one when the source can read some alone; else on every scrape.
SourceOfKind<container::Status> KeptContainersOf(SourceOfKind<container::Status> inner, const WatchInputs& kit) {
  auto partial = std::dynamic_pointer_cast<const container::PartialSource>(inner);
  if (!partial) return inner;
  return NewKeptContainers(std::move(partial), kit.state, kit.stats);
}

// The container kind writes to the service's logger, with the options the
// configuration gives it.
Kind ContainerKind(std::string_view name, SourceOfKind<container::Status> source, const Loggers& logs,
                   const container::Options& options) {
  return MakeKind(name, container::NewCollector(std::move(source), logs.service, options));
}

SourceOfKind<pod::Status> PodsFromTool(std::string_view name, const SourceInputs& kit) {
  return std::make_shared<pod::ToolSource>(kit.tool(name, kTool), kit.logs.collectors, kit.fast, kit.parsers);
}

SourceOfKind<pod::Status> PodsFromRest(std::string_view name, const SourceInputs& kit) {
  return NewRestPods(kit.requests(name), kit.logs.collectors, kit.parsers);
}

std::vector<KindDef> Table() {
  return {
      AsKindDef(Row<container::Status>{
          .name = "container",
          .tool = ContainersFromTool,
          .rest = ContainersFromRest,
          .kept = KeptContainersOf,
          .collector = ContainerKind,
      }),
      AsKindDef(Row<image::Status>{
          .name = "image",
          .tool = ToolListedAs(image::ListingCommand(), ImageParser()),
          .rest = RestListed("images/json", image::ReadRestListing),
          .kept = KeptWhole<image::Status>("image"),
          .collector = Collected<image::Collector, image::Status>,
      }),
      AsKindDef(Row<pod::Status>{
          .name = "pod",
          .tool = PodsFromTool,
          .rest = PodsFromRest,
          .kept = KeptWhole<pod::Status>("pod"),
          .collector = Collected<pod::Collector, pod::Status>,
      }),
      AsKindDef(Row<network::Status>{
          .name = "network",
          .tool = ToolListedAs<network::Parser>(network::ListingCommand()),
          .rest = RestListed("networks/json", network::ReadRestListing),
          .kept = ReadOnEveryScrape{},  // networks have no events to follow
          .collector = Collected<network::Collector, network::Status>,
      }),
      AsKindDef(Row<volume::Status>{
          .name = "volume",
          .tool = ToolListedAs<volume::Parser>(volume::ListingCommand()),
          .rest = RestListed("volumes/json", volume::ReadRestListing),
          .kept = KeptWhole<volume::Status>("volume"),
          .collector = Collected<volume::Collector, volume::Status>,
      }),
      AsKindDef(Row<system::Status>{
          .name = "system",
          .tool = Reused(ToolListedAs<system::Parser>(system::ListingCommand())),
          .rest = Reused(RestListed("info", system::ReadRestInfo)),
          .kept = KeptWhole<system::Status>(""),
          .collector = Collected<system::Collector, system::Status>,
      }),
  };
}

}  // namespace

std::span<const KindDef> Kinds() {
  static const std::vector<KindDef> table = Table();
  return table;
}

std::vector<std::string> KindNames() {
  std::vector<std::string> names;
  for (const KindDef& kind : Kinds()) names.emplace_back(kind.name);
  return names;
}

EngineSources MakeSources(const std::vector<std::string>& disabled,
                          const std::function<AnySourcePtr(const KindDef&)>& make) {
  EngineSources sources;
  for (const KindDef& kind : Kinds()) {
    if (std::find(disabled.begin(), disabled.end(), kind.name) == disabled.end()) sources.Put(kind.name, make(kind));
  }
  return sources;
}

}  // namespace corvath::metrics
