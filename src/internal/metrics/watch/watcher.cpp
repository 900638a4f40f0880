#include "internal/metrics/watch/watcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace corvath::metrics {
namespace {

// The events this close to the latest one are kept, so that those the
// engine sends again after a reconnection are counted once.
constexpr auto kReplayWindow = absl::Seconds(2);
constexpr std::size_t kReplayMax = 4096;

// The lines of the latest events, oldest first: following on from just
// before the last one sends those again.
class Replays {
 public:
  // Whether line, an event of time, came already; remembered if not.
  bool Seen(std::string_view line, absl::Time time, absl::Time since) {
    if (lines_.contains(std::string(line))) return true;
    recent_.emplace_back(time, line);
    lines_.insert(recent_.back().second);
    const absl::Time latest = std::max(since, time);
    while (!recent_.empty() &&
           (recent_.size() > kReplayMax || recent_.front().first < latest - kReplayWindow)) {
      lines_.erase(recent_.front().second);
      recent_.pop_front();
    }
    return false;
  }

 private:
  std::deque<std::pair<absl::Time, std::string>> recent_;
  std::unordered_set<std::string> lines_;
};

}  // namespace

void Watcher::run(std::stop_token stop) {
  // Events from just before the first reading on, so none falls between.
  absl::Time since = absl::Now();
  std::chrono::nanoseconds backOff = kFirstBackOff;
  bool lostLogged = false;
  core::JSONParser parser;
  Replays replays;
  while (!stop.stop_requested()) {
    bool cameUp = false;
    const auto began = std::chrono::steady_clock::now();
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
          if (lifecycle_ && ev && ev->time && replays.Seen(line, *ev->time, since)) return;
          if (lifecycle_) {
            if (auto seen = lifecycle::FromLine(parser, line); seen && *seen) lifecycle_->Count(**seen);
          }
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
    if (cameUp && std::chrono::steady_clock::now() - began >= kSteady) continue;
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait_for(lock, stop, backOff, [] { return false; });
    if (!cameUp) backOff = std::min<std::chrono::nanoseconds>(backOff * 2, kMaxBackOff);
  }
}

}  // namespace corvath::metrics
