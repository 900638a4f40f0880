#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "internal/metrics/lifecycle/lifecycle.h"
#include "internal/metrics/watch/event_stream.h"
#include "internal/metrics/watch/watch_state.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics {

// Follows the stream on a thread of its own, reconnecting with back-off
// from the last event seen.
class Watcher {
 public:
  // lifecycle, when set, counts the containers' lifecycle events seen.
  Watcher(std::shared_ptr<EventFeed> feed, std::shared_ptr<WatchState> state, logger::Logger& log,
          std::shared_ptr<lifecycle::Counters> lifecycle = nullptr)
      : feed_(std::move(feed)),
        state_(std::move(state)),
        log_(&log),
        lifecycle_(std::move(lifecycle)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

 private:
  static constexpr auto kFirstBackOff = std::chrono::milliseconds(250);
  static constexpr auto kMaxBackOff = std::chrono::seconds(10);
  // A stream that flowed at least this long ended by chance, not by fault.
  static constexpr auto kSteady = std::chrono::seconds(1);

  void run(std::stop_token stop);

  std::shared_ptr<EventFeed> feed_;
  std::shared_ptr<WatchState> state_;
  logger::Logger* log_;
  std::shared_ptr<lifecycle::Counters> lifecycle_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace corvath::metrics
