#include "internal/metrics/watch.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/metrics/kept.h"
#include "internal/metrics/kinds.h"
#include "internal/metrics/rest_engine.h"

namespace corvath::metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whether a container may have a process, and so statistics other than
// zeros: not when it was only created, or has stopped or exited.
bool MayRun(const container::Container& c) {
  using container::defaultParser;
  static const int64_t kCreated = defaultParser::parseStateToInt("created");
  static const int64_t kStopped = defaultParser::parseStateToInt("stopped");
  static const int64_t kExited = defaultParser::parseStateToInt("exited");
  return c.State != kCreated && c.State != kStopped && c.State != kExited;
}

// Whether an engine ID can be passed on as it is: whole and hexadecimal,
// so no option and no pattern.
bool WholeID(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void WatchState::Apply(const EngineEvent& ev) {
  if (ev.type != "container") return Mark(ev.type);
  if (!WholeID(ev.id)) return Distrust();
  auto found = kept.find(ev.id);
  // Pods and images count every container, reported or not; a volume is
  // made or first filled for one.
  if (!ev.podID.empty() || (found != kept.end() && !found->second.PodID.empty())) Mark("pod");
  if (ev.status == "create" || ev.status == "remove" || ev.status == "init" || ev.status == "start") {
    Mark("image");
    Mark("volume");
  }
  // A container kept under a name it no longer has must still be re-read.
  if (keep_ && found == kept.end() && !keep_(ev.name)) return;
  if (ev.status == "remove" && found != kept.end()) kept.erase(found);
  MarkContainer(ev.id);
}

namespace {

class KeptContainers final : public container::Source {
 public:
  KeptContainers(std::shared_ptr<const container::PartialSource> inner, std::shared_ptr<WatchState> state,
                 std::shared_ptr<const StatsStream> stats)
      : inner_(std::move(inner)), state_(std::move(state)), stats_(std::move(stats)) {}

  errors::Result<container::Status> Read(const core::ScrapeContext& ctx) const override {
    WatchState::Era epoch;
    bool whole;
    std::set<std::string> marked;
    {
      std::lock_guard lock(state_->mu);
      epoch = state_->Epoch();
      whole = !state_->keptAt || !state_->Trusts(*state_->keptAt);
      marked = state_->TakeContainers();
    }
    if (whole || !marked.empty()) {
      if (auto r = reread(ctx, whole, marked, epoch); !r) return errors::Fail(r.error());
    }
    container::Status status{.Timestamp = std::chrono::system_clock::now()};
    {
      std::lock_guard lock(state_->mu);
      status.Containers.reserve(state_->kept.size());
      for (const auto& [id, c] : state_->kept) status.Containers.push_back(c);
    }
    if (stats_) stats_->Fill(status);
    else readStats(status, ctx);
    return status;
  }

 private:
  errors::Result<> reread(const core::ScrapeContext& ctx, bool whole, const std::set<std::string>& marked,
                          WatchState::Era epoch) const {
    const std::vector<std::string> ids(marked.begin(), marked.end());
    std::vector<std::string> failed;
    auto read = inner_->Listed(ctx, whole ? nullptr : &ids, failed);
    // Podman 4.3's listing fails now and then while a container it lists is
    // being torn down (its network namespace half gone), and the containers
    // events touch are just those.
    std::set<std::string> unread;
    if (!read && !ctx.Ended()) read = whole ? relist(ctx, failed) : listEach(ctx, ids, failed, unread);
    std::lock_guard lock(state_->mu);
    if (!read) {
      for (const auto& id : marked) state_->MarkContainer(id);
      return errors::Fail(read.error());
    }
    if (whole) {
      state_->kept.clear();
      state_->keptAt = epoch;
    }
    for (const auto& id : marked) {
      if (!unread.contains(id)) state_->kept.erase(id);
    }
    for (auto& c : read->Containers) state_->kept.insert_or_assign(c.ID, std::move(c));
    // Kept as they were this once; asked again next time.
    for (const auto& id : unread) state_->MarkContainer(id);
    // Served as read this once, as fast mode would; asked again next time.
    for (const auto& id : failed) state_->MarkContainer(id);
    return {};
  }

  // The whole listing once more, a moment later.
  errors::Result<container::Status> relist(const core::ScrapeContext& ctx, std::vector<std::string>& failed) const {
    std::this_thread::sleep_for(kRereadPause);
    failed.clear();
    if (ctx.Ended()) return errors::Fail("the scrape ended before the container listing was asked again");
    return inner_->Listed(ctx, nullptr, failed);
  }

  // Each container alone, so that one the engine cannot list holds up no
  // other; those that still fail go into unread. Fails when none was read.
  errors::Result<container::Status> listEach(const core::ScrapeContext& ctx, const std::vector<std::string>& ids,
                                             std::vector<std::string>& failed, std::set<std::string>& unread) const {
    failed.clear();
    container::Status all;
    std::optional<errors::Error> last;
    for (const auto& id : ids) {
      const std::vector<std::string> one{id};
      if (ctx.Ended()) {
        unread.insert(id);
        continue;
      }
      auto read = inner_->Listed(ctx, &one, failed);
      if (!read) {
        unread.insert(id);
        last = read.error();
        continue;
      }
      for (auto& c : read->Containers) all.Containers.push_back(std::move(c));
    }
    if (unread.size() == ids.size()) {
      return errors::Fail(last.value_or(errors::Error::New("the scrape ended before the containers were listed")));
    }
    return all;
  }

  // Statistics are asked only of the containers that may have a process:
  // the engine answers zeros for the others all the same, and gathering
  // them is most of its work when most containers are stopped. The kept
  // states are current: what an event touched was read again above.
  void readStats(container::Status& status, const core::ScrapeContext& ctx) const {
    container::Status live{.Timestamp = status.Timestamp};
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < status.Containers.size(); ++i) {
      if (!MayRun(status.Containers[i])) continue;
      at.push_back(i);
      live.Containers.push_back(std::move(status.Containers[i]));
    }
    if (!live.Containers.empty()) inner_->Stats(live, ctx);
    for (std::size_t k = 0; k < at.size(); ++k) status.Containers[at[k]] = std::move(live.Containers[k]);
  }

  std::shared_ptr<const container::PartialSource> inner_;
  std::shared_ptr<WatchState> state_;
  std::shared_ptr<const StatsStream> stats_;
};

// Follows the stream on a thread of its own, reconnecting with back-off
// from the last event seen.
class Watcher {
 public:
  Watcher(std::unique_ptr<EventFeed> feed, std::shared_ptr<WatchState> state, logger::Logger& log)
      : feed_(std::move(feed)), state_(std::move(state)), log_(&log), thread_([this](std::stop_token stop) {
          run(stop);
        }) {}

 private:
  static constexpr auto kFirstBackOff = std::chrono::milliseconds(250);
  static constexpr auto kMaxBackOff = std::chrono::seconds(10);
  // A stream that flowed at least this long ended by chance, not by fault.
  static constexpr auto kSteady = std::chrono::seconds(1);

  void run(std::stop_token stop) {
    // Events from just before the first reading on, so none falls between.
    absl::Time since = absl::Now();
    std::chrono::nanoseconds backOff = kFirstBackOff;
    bool lostLogged = false;
    core::JSONParser parser;
    while (!stop.stop_requested()) {
      bool cameUp = false;
      const auto began = SteadyClock::now();
      auto followed = feed_->Follow(
          SinceText(since), stop,
          [&] {
            cameUp = true;
            std::lock_guard lock(state_->mu);
            state_->SetUp(true);
            if (std::exchange(lostLogged, false)) log_->Info("Engine event stream is back");
          },
          [&](std::string_view line) {
            auto ev = ParseEvent(parser, line);
            std::lock_guard lock(state_->mu);
            if (!ev) return state_->Distrust();
            if (ev->time && *ev->time > since) since = *ev->time;
            state_->Apply(*ev);
          });
      {
        std::lock_guard lock(state_->mu);
        state_->SetUp(false);
      }
      if (stop.stop_requested()) break;
      if (!cameUp && !lostLogged) {
        lostLogged = true;
        log_->Warn("Engine event stream lost; every scrape reads the engine afresh until it is back",
                   {{"error", followed ? errors::Error::New("the stream ended") : followed.error()}});
      }
      // A stream that flowed is followed again at once, unless it keeps
      // ending as soon as it starts; one that never flowed waits longer each time.
      if (cameUp) backOff = kFirstBackOff;
      if (cameUp && SteadyClock::now() - began >= kSteady) continue;
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any().wait_for(lock, stop, backOff, [] { return false; });
      if (!cameUp) backOff = std::min<std::chrono::nanoseconds>(backOff * 2, kMaxBackOff);
    }
  }

  std::unique_ptr<EventFeed> feed_;
  std::shared_ptr<WatchState> state_;
  logger::Logger* log_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

class WatchedEngine final : public Engine {
 public:
  WatchedEngine(std::shared_ptr<Engine> inner, std::unique_ptr<EventFeed> feed, const WatchOptions& options,
                logger::Logger& log)
      : inner_(std::move(inner)) {
    const WatchKit kit{.state = std::make_shared<WatchState>(options.resync, options.keepContainer),
                       .stats = options.stats};
    for (const KindDef& kind : Kinds()) {
      auto source = inner_->Source(kind.name);
      if (source && kind.kept) source = kind.kept(std::move(source), kit);
      if (source) sources_.Put(kind.name, std::move(source));
    }
    watcher_ = std::make_unique<Watcher>(std::move(feed), kit.state, log);
  }

  std::shared_ptr<const core::AnySource> Source(std::string_view kind) const override { return sources_.Find(kind); }
  std::unique_ptr<KindReader> NewReader() const override { return NewAtOnceReader(); }

 private:
  std::shared_ptr<Engine> inner_;
  EngineSources sources_;
  std::unique_ptr<Watcher> watcher_;  // last: stops before the sources go
};

}  // namespace

std::shared_ptr<const container::Source> NewKeptContainers(std::shared_ptr<const container::PartialSource> inner,
                                                           std::shared_ptr<WatchState> state,
                                                           std::shared_ptr<const StatsStream> stats) {
  return std::make_shared<KeptContainers>(std::move(inner), std::move(state), std::move(stats));
}

std::shared_ptr<Engine> NewWatchedEngine(std::shared_ptr<Engine> inner, std::unique_ptr<EventFeed> feed,
                                         const WatchOptions& options, logger::Logger& log) {
  return std::make_shared<WatchedEngine>(std::move(inner), std::move(feed), options, log);
}

std::shared_ptr<Engine> NewWatchedEngine(const EngineSettings& settings, const Loggers& logs) {
  WatchOptions options{.resync = settings.resync, .keepContainer = settings.keepContainer};
  // Streamed only for a container kind that is read.
  const bool streamStats = settings.statsInterval > std::chrono::seconds::zero() &&
                           std::ranges::find(settings.disabledKinds, "container") == settings.disabledKinds.end();
  auto statsFrom = [&](StatsShape shape, std::unique_ptr<StatsFeed> feed) {
    if (!streamStats) return;
    auto store = std::make_shared<StatsStore>(shape, settings.statsInterval, clock::NewSystemClock());
    options.stats = std::make_shared<StatsStream>(std::move(feed), std::move(store), logs.service);
  };
  if (!settings.socket.empty()) {
    auto client = std::make_shared<restclient::Client>(
        settings.socket, restclient::Options{.timeout = settings.timeout,
                                             .maxAnswer = settings.maxOutput,
                                             .maxConnections = 1,
                                             .service = "the engine's REST service",
                                             .peerUid = settings.socketOwner});
    statsFrom(StatsShape::Rest, NewRestStatsFeed(client, settings.statsInterval, settings.maxOutput));
    return NewWatchedEngine(NewRestEngine(settings, logs), NewRestEventFeed(std::move(client), settings.maxOutput),
                            options, logs.service);
  }
  EngineSettings fast = settings;
  fast.mode = EngineMode::Fast;
  // Statistics are the container kind's: its own default tool.
  statsFrom(StatsShape::Tool,
            NewToolStatsFeed(ToolPath(settings, kContainerTool), settings.statsInterval, settings.maxOutput));
  return NewWatchedEngine(NewToolEngine(fast, logs), NewToolEventFeed(ToolPath(settings, kTool), settings.maxOutput),
                          options, logs.service);
}

}  // namespace corvath::metrics
