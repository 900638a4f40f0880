#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/tool/tool.h"
#include "internal/metrics/engine/engine.h"
#include "internal/metrics/rest/sources.h"

// The kinds of engine object, as one table: the engines make their sources
// from it, the watched engine keeps them by it and the collector set runs
// their collectors in its order. A kind is its folder and one row.
namespace corvath::metrics {

class WatchState;
class StatsStream;

using AnySourcePtr = std::shared_ptr<const core::AnySource>;

// What one engine's sources are made with.
struct SourceInputs {
  const EngineSettings& settings;
  const Loggers& logs;
  std::shared_ptr<core::ParserPool> parsers;
  std::shared_ptr<clock::Clock> clock;
  // The tool's sources: batched and overlapped commands (fast mode).
  bool fast = false;
  // The tool's sources: the tool running kind's commands, fallback when no
  // path is configured.
  std::function<tool::Tool(std::string_view kind, const char* fallback)> tool;
  // The REST service's sources: the service as kind reads it.
  std::function<Requests(std::string_view kind)> requests;
};

// What a watched engine keeps its kinds with.
struct WatchInputs {
  std::shared_ptr<WatchState> state;
  // Set: container statistics are served from it.
  std::shared_ptr<const StatsStream> stats;
};

struct KindDef {
  std::string_view name;
  // The kind's source read from the engine's tool, or from its REST service.
  std::function<AnySourcePtr(const SourceInputs&)> tool;
  std::function<AnySourcePtr(const SourceInputs&)> rest;
  // How a watched engine keeps what inner reads; empty: inner is read on
  // every scrape (the kind has no events to follow).
  std::function<AnySourcePtr(AnySourcePtr inner, const WatchInputs&)> kept;
  // The kind's collector, reading source.
  std::function<Kind(AnySourcePtr source, const Loggers&, const container::Options&)> collector;
};

// Every kind, in the order a scrape reads them and the exposition shows them.
std::span<const KindDef> Kinds();
// Their names, in that order.
std::vector<std::string> KindNames();

// The sources of the kinds not in disabled, each made by make.
EngineSources MakeSources(const std::vector<std::string>& disabled,
                          const std::function<AnySourcePtr(const KindDef&)>& make);

}  // namespace corvath::metrics
