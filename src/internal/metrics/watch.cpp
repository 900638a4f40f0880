#include "internal/metrics/watch.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/metrics/rest_engine.h"

namespace corvath::metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The kinds kept whole: one event re-reads the kind's listing.
enum class Whole : std::size_t { Pod, Image, Volume, System, Count };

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

// What the events said since the kept readings were made, shared by the
// watcher and the scrapes. Re-reading happens in the scrape that needs it,
// not in the background: an idle exporter then puts no load on the engine,
// a scrape sees every event that came before it, and a failed reading
// fails that scrape exactly as in fast mode.
class WatchState {
 public:
  WatchState(std::chrono::nanoseconds resync, container::NameFilter keep)
      : resync_(std::max(resync, std::chrono::nanoseconds(1))), keep_(std::move(keep)) {}

  std::mutex mu;

  // Readings made at another epoch are not trusted: the stream went down or
  // came back, told something unreadable, or the resync period passed.
  using Era = std::pair<uint64_t, int64_t>;  // distrusts, resync periods passed
  Era Epoch() const { return {distrusts_, (SteadyClock::now() - start_) / resync_}; }
  bool Trusts(Era readAt) const { return up_ && readAt == Epoch(); }
  void Distrust() { ++distrusts_; }
  void SetUp(bool up) {
    up_ = up;
    Distrust();
  }

  bool Marked(Whole kind) const { return marked_[static_cast<std::size_t>(kind)]; }
  void Mark(Whole kind, bool on = true) { marked_[static_cast<std::size_t>(kind)] = on; }

  std::set<std::string> TakeContainers() { return std::exchange(containers_, {}); }
  void MarkContainer(const std::string& id) { containers_.insert(id); }

  // The kept containers, by ID: only those the engine still has.
  std::map<std::string, container::Container> kept;
  std::optional<Era> keptAt;

  // Marks what ev touches.
  void Apply(const EngineEvent& ev) {
    if (ev.type == "pod") return Mark(Whole::Pod);
    if (ev.type == "image") return Mark(Whole::Image);
    if (ev.type == "volume") return Mark(Whole::Volume);
    if (ev.type != "container") return;
    if (!WholeID(ev.id)) return Distrust();
    auto found = kept.find(ev.id);
    // Pods and images count every container, reported or not; a volume is
    // made or first filled for one.
    if (!ev.podID.empty() || (found != kept.end() && !found->second.PodID.empty())) Mark(Whole::Pod);
    if (ev.status == "create" || ev.status == "remove" || ev.status == "init" || ev.status == "start") {
      Mark(Whole::Image);
      Mark(Whole::Volume);
    }
    // A container kept under a name it no longer has must still be re-read.
    if (keep_ && found == kept.end() && !keep_(ev.name)) return;
    if (ev.status == "remove" && found != kept.end()) kept.erase(found);
    MarkContainer(ev.id);
  }

 private:
  const std::chrono::nanoseconds resync_;
  const SteadyClock::time_point start_ = SteadyClock::now();
  container::NameFilter keep_;
  bool up_ = false;
  uint64_t distrusts_ = 0;
  std::array<bool, static_cast<std::size_t>(Whole::Count)> marked_{};
  std::set<std::string> containers_;
};

// A kind kept whole: read again when an event marked it or the kept
// reading is not trusted.
template <typename Status>
class KeptKind final : public core::Source<Status> {
 public:
  KeptKind(std::shared_ptr<const core::Source<Status>> inner, std::shared_ptr<WatchState> state, Whole kind)
      : inner_(std::move(inner)), state_(std::move(state)), kind_(kind) {}

  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override {
    WatchState::Era epoch;
    {
      std::lock_guard lock(state_->mu);
      epoch = state_->Epoch();
      if (kept_ && !state_->Marked(kind_) && state_->Trusts(keptAt_)) return *kept_;
      state_->Mark(kind_, false);
    }
    auto status = inner_->Read(ctx);
    std::lock_guard lock(state_->mu);
    if (!status) {
      state_->Mark(kind_);
    } else {
      kept_ = *status;
      keptAt_ = epoch;
    }
    return status;
  }

 private:
  std::shared_ptr<const core::Source<Status>> inner_;
  std::shared_ptr<WatchState> state_;
  Whole kind_;
  mutable std::optional<Status> kept_;  // under state_->mu
  mutable WatchState::Era keptAt_{};
};

template <typename Status>
std::shared_ptr<const core::Source<Status>> Kept(std::shared_ptr<const core::Source<Status>> inner,
                                                 const std::shared_ptr<WatchState>& state, Whole kind) {
  if (!inner) return nullptr;
  return std::make_shared<KeptKind<Status>>(std::move(inner), state, kind);
}

// Containers kept one by one: the marked ones are listed and inspected
// again, the statistics of all read on every scrape or taken from a stream.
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
    std::lock_guard lock(state_->mu);
    if (!read) {
      for (const auto& id : marked) state_->MarkContainer(id);
      return errors::Fail(read.error());
    }
    if (whole) {
      state_->kept.clear();
      state_->keptAt = epoch;
    }
    for (const auto& id : marked) state_->kept.erase(id);
    for (auto& c : read->Containers) state_->kept.insert_or_assign(c.ID, std::move(c));
    // Served as read this once, as fast mode would; asked again next time.
    for (const auto& id : failed) state_->MarkContainer(id);
    return {};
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
      : inner_(std::move(inner)), state_(std::make_shared<WatchState>(options.resync, options.keepContainer)) {
    containers_ = inner_->Containers();  // kept only when it can be read in parts
    if (auto partial = std::dynamic_pointer_cast<const container::PartialSource>(containers_)) {
      containers_ = std::make_shared<KeptContainers>(std::move(partial), state_, options.stats);
    }
    images_ = Kept(inner_->Images(), state_, Whole::Image);
    pods_ = Kept(inner_->Pods(), state_, Whole::Pod);
    volumes_ = Kept(inner_->Volumes(), state_, Whole::Volume);
    system_ = Kept(inner_->System(), state_, Whole::System);
    watcher_ = std::make_unique<Watcher>(std::move(feed), state_, log);
  }

  std::shared_ptr<const container::Source> Containers() const override { return containers_; }
  std::shared_ptr<const image::Source> Images() const override { return images_; }
  std::shared_ptr<const pod::Source> Pods() const override { return pods_; }
  // Networks have no events to follow.
  std::shared_ptr<const network::Source> Networks() const override { return inner_->Networks(); }
  std::shared_ptr<const volume::Source> Volumes() const override { return volumes_; }
  std::shared_ptr<const system::Source> System() const override { return system_; }
  std::unique_ptr<KindReader> NewReader() const override { return NewAtOnceReader(); }

 private:
  std::shared_ptr<Engine> inner_;
  std::shared_ptr<WatchState> state_;
  std::shared_ptr<const container::Source> containers_;
  std::shared_ptr<const image::Source> images_;
  std::shared_ptr<const pod::Source> pods_;
  std::shared_ptr<const volume::Source> volumes_;
  std::shared_ptr<const system::Source> system_;
  std::unique_ptr<Watcher> watcher_;  // last: stops before the sources go
};

}  // namespace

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
                                             .service = "the engine's REST service"});
    statsFrom(StatsShape::Rest, NewRestStatsFeed(client, settings.statsInterval, settings.maxOutput));
    return NewWatchedEngine(NewRestEngine(settings, logs), NewRestEventFeed(std::move(client), settings.maxOutput),
                            options, logs.service);
  }
  EngineSettings fast = settings;
  fast.mode = EngineMode::Fast;
  std::string tool = settings.podmanPath.empty() ? "podman" : settings.podmanPath;
  // The container kind's own default tool.
  statsFrom(StatsShape::Tool, NewToolStatsFeed(settings.podmanPath.empty() ? "/usr/bin/podman" : settings.podmanPath,
                                               settings.statsInterval, settings.maxOutput));
  return NewWatchedEngine(NewToolEngine(fast, logs), NewToolEventFeed(std::move(tool), settings.maxOutput), options,
                          logs.service);
}

}  // namespace corvath::metrics
