/*
 * Holds the table of the engine's kinds (container, image, pod, network, volume and system) and
 * turns it into sources and collectors. A row's functions make a source from the tool or from the
 * REST service, wrap it for a watched engine where the kind can be kept, and build the collector
 * that reads it. Sources travel between these steps as AnySourcePtr and are cast back to their
 * Status by As. The templates before the table produce the functions that rows share, and
 * MakeSources walks the rows to fill an engine's sources.
 */
#include "internal/metrics/kinds.h"

#include <algorithm>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/image/rest.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/network/rest.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/system/rest.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/rest.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "internal/metrics/kept.h"
#include "internal/metrics/rest_paths.h"

namespace corvath::metrics {
namespace {

// The engine's own binary for the containers, as the container kind has
// always run it; "podman" on PATH for the rest.
constexpr char kContainerTool[] = "/usr/bin/podman";
constexpr char kTool[] = "podman";

// Gives null when source is null or yields another Status, so a row must name the same Status for
// its sources, its keeper and its collector. The result shares ownership with source.
template <typename Status>
std::shared_ptr<const core::Source<Status>> As(const AnySourcePtr& source) {
  return std::dynamic_pointer_cast<const core::Source<Status>>(source);
}

// A kind run by collector c.
template <typename Collector>
Kind MakeKind(std::string_view name, std::shared_ptr<Collector> c) {
  // Each function holds its own copy of c, so the collector lives as long as any of them.
  return Kind{
      .name = std::string(name),
      .describe = [c](prometheus::DescSink& sink) { c->Describe(sink); },
      .collect = [c](const core::ScrapeContext& ctx, prometheus::SampleSink& sink) { c->Collect(ctx, sink); },
      .read = [c](const core::ScrapeContext& ctx) -> KindReading {
        // The read happens here, while the capture is initialised; the function returned only
        // sends those records when it is given a sink. Reading and sending can therefore happen at
        // different times, and the captured c keeps the collector alive between them.
        return [c, records = c->Read(ctx)](prometheus::SampleSink& sink) { return c->CollectFrom(records, sink); };
      },
  };
}

// A kind whose collector takes its source and the collectors' logger.
template <typename Status, typename Collector>
auto Collected(std::string_view name) {
  // The options go unused but stay in the signature, which the container row's function shares.
  // name is captured as a view, so it must refer to text that outlives the function, as the
  // literals in the table do.
  return [name](AnySourcePtr source, const Loggers& logs, const container::Options&) {
    return MakeKind(name, std::make_shared<Collector>(As<Status>(source), logs.collectors));
  };
}

// A kind that is one listing of the tool.
template <typename Status>
auto ToolListed(std::string_view name, std::shared_ptr<const core::Source<Status>> (*make)(core::Tool)) {
  // Building the row runs nothing: the tool is asked of the kit, under the kind's name, only when
  // the function is called. It suits kinds whose source needs nothing but a Tool.
  return [name, make](const SourceKit& kit) -> AnySourcePtr { return make(kit.tool(name, kTool)); };
}

// A kind that is one listing of the REST service, at the API's path.
template <typename Status>
auto RestListed(std::string_view name, std::string_view path, errors::Result<Status> (*read)(std::string_view)) {
  // Rows give the path as in "images/json" and ApiTarget makes the request target from it. read
  // turns text into a Status or an error, so a kind differs from the next only by its path and its
  // reader.
  return [name, path, read](const SourceKit& kit) -> AnySourcePtr {
    return std::make_shared<RestListing<Status>>(kit.requests(name), ApiTarget(path), name, read);
  };
}

// A kind kept whole by a watched engine until an event of type events.
template <typename Status>
auto KeptWhole(std::string_view events) {
  // inner must be a source of Status: with another one As would hand KeptKind a null pointer.
  return [events](AnySourcePtr inner, const WatchKit& kit) -> AnySourcePtr {
    return std::make_shared<KeptKind<Status>>(As<Status>(inner), kit.state, events);
  };
}

// The versions change only when the engine is upgraded: a reading is reused
// for info_ttl.
template <typename Make>
auto Reused(Make make) {
  // Wraps either way of reading, so the tool and the REST service get the same infoTTL and clock.
  // The cast to system::Status ties it to the system row.
  return [make](const SourceKit& kit) -> AnySourcePtr {
    return std::make_shared<system::ReusingSource>(As<system::Status>(make(kit)), kit.settings.infoTTL, kit.clock);
  };
}

// The order of the rows is the order in which KindNames lists the kinds and MakeSources makes
// their sources.
std::vector<KindDef> Table() {
  return {
      {
          .name = "container",
          .tool = [](const SourceKit& kit) -> AnySourcePtr {
            // Written out because this source takes more than a Tool: the fast path, the parsers,
            // the container filter and the label settings. The REST source below is given the same
            // filter and label settings.
            return std::make_shared<container::ToolSource>(kit.tool("container", kContainerTool), kit.logs.service,
                                                           kit.fast, kit.parsers, kit.settings.keepContainer,
                                                           kit.settings.containerLabels);
          },
          .rest = [](const SourceKit& kit) -> AnySourcePtr {
            return NewRestContainers(kit.requests("container"), kit.logs.service, kit.parsers,
                                     kit.settings.keepContainer, kit.settings.containerLabels);
          },
          // One by one when the source can read some alone; else on every scrape.
          .kept = [](AnySourcePtr inner, const WatchKit& kit) -> AnySourcePtr {
            // The cast shares ownership and leaves inner as it was, so inner can still be returned
            // unwrapped when the cast gives null.
            auto partial = std::dynamic_pointer_cast<const container::PartialSource>(inner);
            if (!partial) return inner;
            return NewKeptContainers(std::move(partial), kit.state, kit.stats);
          },
          .collector = [](AnySourcePtr source, const Loggers& logs, const container::Options& options) {
            // Not made by Collected, since this collector takes the service's logger and the
            // container options.
            return MakeKind("container", container::NewCollector(As<container::Status>(source), logs.service, options));
          },
      },
      {
          .name = "image",
          .tool = ToolListed<image::Status>("image", image::NewToolSource),
          .rest = RestListed<image::Status>("image", "images/json", image::ReadRestListing),
          .kept = KeptWhole<image::Status>("image"),
          .collector = Collected<image::Status, image::Collector>("image"),
      },
      {
          .name = "pod",
          .tool = [](const SourceKit& kit) -> AnySourcePtr {
            // Pods need the fast path and the parsers besides the tool, which ToolListed has no
            // way to pass.
            return std::make_shared<pod::ToolSource>(kit.tool("pod", kTool), kit.logs.collectors, kit.fast,
                                                     kit.parsers);
          },
          .rest = [](const SourceKit& kit) -> AnySourcePtr {
            return NewRestPods(kit.requests("pod"), kit.logs.collectors, kit.parsers);
          },
          .kept = KeptWhole<pod::Status>("pod"),
          .collector = Collected<pod::Status, pod::Collector>("pod"),
      },
      {
          .name = "network",
          .tool = ToolListed<network::Status>("network", network::NewToolSource),
          .rest = RestListed<network::Status>("network", "networks/json", network::ReadRestListing),
          .kept = {},  // networks have no events to follow
          .collector = Collected<network::Status, network::Collector>("network"),
      },
      {
          .name = "volume",
          .tool = ToolListed<volume::Status>("volume", volume::NewToolSource),
          .rest = RestListed<volume::Status>("volume", "volumes/json", volume::ReadRestListing),
          .kept = KeptWhole<volume::Status>("volume"),
          .collector = Collected<volume::Status, volume::Collector>("volume"),
      },
      {
          .name = "system",
          .tool = Reused(ToolListed<system::Status>("system", system::NewToolSource)),
          .rest = Reused(RestListed<system::Status>("system", "info", system::ReadRestInfo)),
          .kept = KeptWhole<system::Status>(""),  // until the next resync
          .collector = Collected<system::Status, system::Collector>("system"),
      },
  };
}

}  // namespace

std::span<const KindDef> Kinds() {
  // Built at the first call, once even when several threads call together, and kept until the
  // process ends, so the span and references to its rows stay valid.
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
    // A disabled kind is left out before make is called, so nothing is built for it. Names must
    // match exactly and unknown ones have no effect: {"pod"} leaves five sources, {"pods"} all
    // six.
    if (std::find(disabled.begin(), disabled.end(), kind.name) == disabled.end()) sources.Put(kind.name, make(kind));
  }
  return sources;
}

}  // namespace corvath::metrics
