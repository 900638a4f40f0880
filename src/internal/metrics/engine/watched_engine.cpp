/*
 * Lays kept readings over the sources of another engine. WatchedEngine wraps each source the inner
 * engine has as its row in the kind table says, and gives the Watcher on the event feed the same
 * WatchState that the wrapped sources use. The factory that takes settings chooses REST or the
 * tool by whether a socket is set, builds the matching event feed and optional statistics stream,
 * and ends in the factory that takes a ready engine and feed.
 */
#include "internal/metrics/engine/watched_engine.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/engine/rest_engine.h"
#include "internal/metrics/engine/tool_engine.h"
#include "internal/metrics/watch/watch_state.h"
#include "internal/metrics/watch/watcher.h"

namespace corvath::metrics {
namespace {

class WatchedEngine final : public Engine {
 public:
  WatchedEngine(std::shared_ptr<Engine> inner, std::unique_ptr<EventFeed> feed, const WatchOptions& options,
                logger::Logger& log)
      : inner_(std::move(inner)), lifecycle_(options.lifecycleCounters), log_(&log) {
    const WatchInputs kit{.state = std::make_shared<WatchState>(options.resync, options.keepContainer),
                       .stats = options.stats};
    // Ownership becomes shared because two parties hold the feed: the ID check's callback and the
    // Watcher, which receives the last local reference below.
    std::shared_ptr<EventFeed> events = std::move(feed);
    kit.state->CheckIDs([events](const core::ScrapeContext& ctx) { return events->ContainerIDs(ctx); },
                        options.idCheck);
    ForEachKind([&](const auto& row) {
      // Sources are looked up by record type, not by name. A kind the inner engine does not have
      // gives null, which is put on as it is.
      auto source = inner_->Sources().template Get<typename std::remove_cvref_t<decltype(row)>::Records>();
      // Index 1 is the keeping function. A row with ReadOnEveryScrape, such as network, makes
      // get_if return null, and its source passes through unwrapped.
      if (auto* kept = std::get_if<1>(&row.kept.f); source && kept) source = (*kept)(std::move(source), kit);
      sources_.Put(std::move(source));
    });
    watcher_ = std::make_unique<Watcher>(std::move(events), kit.state, log, lifecycle_);
  }

  const EngineSources& Sources() const override { return sources_; }
  // Holds whatever the inner engine answers for itself.
  bool ReadsAtOnce() const override { return true; }

  KeptReadings Kept() const override {
    // Starts from what the inner engine keeps, so wrapping loses none of it. The lifecycle
    // counters and their logger are set together, or both left as they came.
    KeptReadings kept = inner_->Kept();
    if (lifecycle_) {
      kept.lifecycle = lifecycle_;
      kept.lifecycleLog = log_;
    }
    return kept;
  }

 private:
  // Members are destroyed in reverse order, so the inner engine outlasts the sources wrapped
  // around its own.
  std::shared_ptr<Engine> inner_;
  std::shared_ptr<lifecycle::Counters> lifecycle_;
  // Not owned: the logger must outlive this engine, and Kept hands the pointer on.
  logger::Logger* log_;
  EngineSources sources_;
  std::unique_ptr<Watcher> watcher_;  // last: stops before the sources go
};

}  // namespace

std::shared_ptr<Engine> NewWatchedEngine(std::shared_ptr<Engine> inner, std::unique_ptr<EventFeed> feed,
                                         const WatchOptions& options, logger::Logger& log) {
  return std::make_shared<WatchedEngine>(std::move(inner), std::move(feed), options, log);
}

std::shared_ptr<Engine> NewWatchedEngine(const EngineSettings& settings, const Loggers& logs) {
  WatchOptions options{.resync = settings.resync, .keepContainer = settings.keepContainer};
  if (settings.lifecycleCounters) {
    // Without this the pointer stays null, and Kept then adds no lifecycle reading.
    options.lifecycleCounters = std::make_shared<lifecycle::Counters>(lifecycle::Options{.keep = settings.keepContainer},
                                                              clock::NewSystemClock(), logs.service);
  }
  // Streamed only for a container kind that is read, and never beside the
  // kernel's statistics.
  const bool streamStats = settings.statsInterval > std::chrono::seconds::zero() && !settings.kernel &&
                           std::ranges::find(settings.disabledKinds, "container") == settings.disabledKinds.end();
  // The caller has built the feed before the check runs. With a statsInterval of 0, for example,
  // the feed is destroyed on return and options.stats stays null, so the kept containers get no
  // stream.
  auto statsFrom = [&](StatsShape shape, std::unique_ptr<StatsFeed> feed) {
    if (!streamStats) return;
    auto store = std::make_shared<StatsStore>(shape, settings.statsInterval, clock::NewSystemClock());
    options.stats = std::make_shared<StatsStream>(std::move(feed), std::move(store), logs.service);
  };
  if (!settings.socket.empty()) {
    // Separate from the client NewRestEngine makes for its readings; this one serves the
    // statistics and event feeds.
    auto client = std::make_shared<restclient::Client>(
        settings.socket, restclient::Options{.timeout = settings.timeout,
                                             .maxAnswer = settings.maxOutput,
                                             .maxConnections = 1,
                                             .service = "the engine's REST service",
                                             .peerUid = settings.socketOwner});
    // client is copied here because the event feed still needs it; the next statement moves it.
    statsFrom(StatsShape::Rest, NewRestStatsFeed(client, settings.statsInterval, settings.maxOutput));
    return NewWatchedEngine(NewRestEngine(settings, logs), NewRestEventFeed(std::move(client), settings.maxOutput),
                            options, logs.service);
  }
  // The tool engine beneath a watched one runs in fast mode whatever settings.mode says, and the
  // copy leaves the caller's settings unchanged.
  EngineSettings fast = settings;
  fast.mode = EngineMode::Fast;
  // Statistics are the container kind's: its own default tool.
  statsFrom(StatsShape::Tool,
            NewToolStatsFeed(ToolPath(settings, kContainerTool), settings.statsInterval, settings.maxOutput));
  return NewWatchedEngine(NewToolEngine(fast, logs), NewToolEventFeed(ToolPath(settings, kTool), settings.maxOutput),
                          options, logs.service);
}

}  // namespace corvath::metrics
