#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/watch/event_stream.h"
#include "internal/metrics/watch/stats_stream.h"

// How a watched engine keeps its readings between scrapes.
namespace corvath::metrics {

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
  using TrustPeriod = std::pair<uint64_t, int64_t>;  // distrusts, resync periods passed
  TrustPeriod Epoch() const { return {distrusts_, (Clock::now() - start_) / resync_}; }
  bool Trusts(TrustPeriod readAt) const { return up_ && readAt == Epoch(); }
  void Distrust() { ++distrusts_; }
  void SetUp(bool up) {
    up_ = up;
    Distrust();
  }

  // Events of type kind mark the kind kept whole that is named so.
  void Follow(std::string_view kind) { marked_.try_emplace(std::string(kind), false); }
  bool Marked(std::string_view kind) const {
    auto found = marked_.find(kind);
    return found != marked_.end() && found->second;
  }
  // Only the kinds followed are marked: an event names any type it likes.
  void Mark(std::string_view kind, bool on = true) {
    if (auto found = marked_.find(kind); found != marked_.end()) found->second = on;
  }

  std::set<std::string> TakeContainers() { return std::exchange(containers_, {}); }
  void MarkContainer(const std::string& id) { containers_.insert(id); }

  // The kept containers, by ID: only those the engine still has.
  std::map<std::string, container::Container> kept;
  std::optional<TrustPeriod> keptAt;

  // Marks what ev touches.
  void Apply(const EngineEvent& ev);

  // Set: the engine's containers (EventFeed::ContainerIDs), asked at most
  // once every interval by a scrape that reads nothing whole; a kept
  // container the engine no longer has, or one it has and nothing keeps, is
  // marked, so that this scrape lists it again. Events lost on the way (a truncated event log) then leave the
  // kept state wrong for that long, not until the resync.
  using IDLister = std::function<errors::Result<std::vector<ListedContainer>>(const core::ScrapeContext&)>;
  void CheckIDs(IDLister list, std::chrono::nanoseconds interval) {
    listIDs_ = std::move(list);
    idCheck_ = interval;
  }
  // Whether a scrape is to check the IDs now; if so, the next one is not
  // before the interval passed.
  bool IDCheckDue() {
    if (!listIDs_) return false;
    const auto now = Clock::now();
    if (idCheckedAt_ && now - *idCheckedAt_ < idCheck_) return false;
    idCheckedAt_ = now;
    return true;
  }
  const IDLister& ListIDs() const { return listIDs_; }
  // Marks the containers listed (what the engine has) and kept disagree
  // on; one the name filter refuses is not kept and not marked.
  void MarkDiffering(const std::vector<ListedContainer>& listed);

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds resync_;
  const Clock::time_point start_ = Clock::now();
  container::NameFilter keep_;
  bool up_ = false;
  uint64_t distrusts_ = 0;
  std::map<std::string, bool, std::less<>> marked_;
  std::set<std::string> containers_;
  IDLister listIDs_;
  std::chrono::nanoseconds idCheck_{};
  std::optional<Clock::time_point> idCheckedAt_;
};

inline constexpr auto kRereadPause = std::chrono::milliseconds(200);

// A kind kept whole: read again when an event of type events marked it
// (none: no event does) or the kept reading is not trusted.
template <typename Status>
class KeptKind final : public core::Source<Status> {
 public:
  KeptKind(std::shared_ptr<const core::Source<Status>> inner, std::shared_ptr<WatchState> state,
           std::string_view events)
      : inner_(std::move(inner)), state_(std::move(state)), events_(events) {
    std::lock_guard lock(state_->mu);
    if (!events_.empty()) state_->Follow(events_);
  }

  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override {
    WatchState::TrustPeriod epoch;
    {
      std::lock_guard lock(state_->mu);
      epoch = state_->Epoch();
      if (kept_ && !state_->Marked(events_) && state_->Trusts(keptAt_)) return *kept_;
      state_->Mark(events_, false);
    }
    auto status = inner_->Read(ctx);
    // The engine's listings fail now and then while an object they list is
    // being removed, and events mark a kind just then: asked once more.
    if (!status && !ctx.Ended()) {
      std::this_thread::sleep_for(kRereadPause);
      if (!ctx.Ended()) status = inner_->Read(ctx);
    }
    std::lock_guard lock(state_->mu);
    // A failed reading is read again by the next scrape.
    if (!status) {
      kept_.reset();
    } else {
      kept_ = *status;
      keptAt_ = epoch;
    }
    return status;
  }

 private:
  std::shared_ptr<const core::Source<Status>> inner_;
  std::shared_ptr<WatchState> state_;
  std::string_view events_;
  mutable std::optional<Status> kept_;  // under state_->mu
  mutable WatchState::TrustPeriod keptAt_{};
};

// Containers kept one by one: the marked ones are listed and inspected
// again, the statistics of all read on every scrape or, when stats is set,
// taken from that stream.
std::shared_ptr<const container::Source> NewKeptContainers(std::shared_ptr<const container::PartialSource> inner,
                                                           std::shared_ptr<WatchState> state,
                                                           std::shared_ptr<const StatsStream> stats);

}  // namespace corvath::metrics
