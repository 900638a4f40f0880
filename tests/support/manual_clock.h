/*
 * Keeps time as a single nanosecond count, so tests decide how much time passes by calling Advance
 * instead of sleeping.
 */
#pragma once

#include <chrono>
#include <optional>

#include "internal/clock/clock.h"

namespace corvath::testsupport {

// A clock that moves only when told to, from start.
class ManualClock : public clock::Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::seconds(1000)) : now_(start) {}

  clock::TimePoint Now() const override { return {std::chrono::system_clock::time_point(now_), std::nullopt}; }
  // Advancing 5 s after a Now() reading makes Since return exactly 5 s for it.
  std::chrono::nanoseconds Since(const clock::TimePoint& t) const override { return now_ - t.wall.time_since_epoch(); }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::nanoseconds now_;
};

}  // namespace corvath::testsupport
