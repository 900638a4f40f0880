#pragma once

#include <chrono>
#include <memory>

#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/lifecycle/lifecycle.h"
#include "internal/metrics/engine/engine.h"
#include "internal/metrics/watch/event_stream.h"
#include "internal/metrics/watch/stats_stream.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics {

// How a watched engine keeps its readings.
struct WatchOptions {
  // Everything is read afresh at this period, events or not.
  std::chrono::nanoseconds resync = std::chrono::minutes(10);
  // Events of containers it refuses (by name) are not followed.
  container::NameFilter keepContainer;
  // Set: container statistics are served from this stream, not read per scrape.
  std::shared_ptr<const StatsStream> stats;
  // Set: the containers' lifecycle events are counted into it and served.
  std::shared_ptr<lifecycle::Counters> lifecycleCounters;
  // The kept containers' IDs are checked against the engine's at most this
  // often (WatchState::CheckIDs).
  std::chrono::nanoseconds idCheck = std::chrono::seconds(30);
};

// An engine that keeps what inner read and follows feed's events: the first
// scrape reads everything, later ones re-read only what events touched
// since (one container, or the kind of a pod, image or volume) and serve the
// rest as kept; statistics (unless streamed) and the kinds without events
// (networks) are read on every scrape. While the stream is down every scrape
// reads everything; its loss and its return are logged once each to log.
// Containers are kept only when inner's source is a
// container::PartialSource; otherwise they are read on every scrape.
std::shared_ptr<Engine> NewWatchedEngine(std::shared_ptr<Engine> inner, std::unique_ptr<EventFeed> feed,
                                         const WatchOptions& options, logger::Logger& log);

// The watched engine settings describe: the tool in fast mode, or the REST
// service when settings.socket is set, with the matching event stream.
std::shared_ptr<Engine> NewWatchedEngine(const EngineSettings& settings, const Loggers& logs);

}  // namespace corvath::metrics
