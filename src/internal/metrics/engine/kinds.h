#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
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

// A kind as one row: every piece reads or makes records of the same type,
// so the compiler checks that they fit.
template <typename R, typename C>
struct Row {
  using Records = R;
  using Collector = C;
  std::string_view name;
  // The kind's source read from the engine's tool, or from its REST service.
  Piece<std::function<SourceOf<R>(std::string_view name, const SourceInputs&)>> tool;
  Piece<std::function<SourceOf<R>(std::string_view name, const SourceInputs&)>> rest;
  // How a watched engine keeps what inner reads.
  Piece<std::variant<ReadOnEveryScrape, std::function<SourceOf<R>(SourceOf<R> inner, const WatchInputs&)>>> kept;
  // The kind's collector, reading source.
  Piece<std::function<std::shared_ptr<const C>(SourceOf<R> source, const Loggers&, const container::Options&)>>
      collector;
};

// Every kind, in the order a scrape reads them and the exposition shows them.
using KindRows = std::tuple<Row<container::Status, container::ContainerCollector>, Row<image::Status, image::Collector>,
                            Row<pod::Status, pod::Collector>, Row<network::Status, network::Collector>,
                            Row<volume::Status, volume::Collector>, Row<system::Status, system::Collector>>;
inline constexpr std::size_t kKindCount = std::tuple_size_v<KindRows>;

const KindRows& Kinds();
// Their names, in that order.
std::vector<std::string> KindNames();

// Calls f with every row, in order.
template <typename F>
void ForEachKind(F&& f) {
  std::apply([&](const auto&... row) { (f(row), ...); }, Kinds());
}

// The sources of the kinds not in disabled, each made by make from its row.
template <typename Make>
EngineSources MakeSources(const std::vector<std::string>& disabled, Make&& make) {
  EngineSources sources;
  ForEachKind([&](const auto& row) {
    if (std::ranges::find(disabled, row.name) == disabled.end()) sources.Put(make(row));
  });
  return sources;
}

}  // namespace corvath::metrics
