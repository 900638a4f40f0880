#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace corvath::clock {

// A point in time as the wall clock shows it, with the monotonic reading
// taken at the same moment when the clock has one. Spans between two points
// of the same clock are measured on the monotonic reading, so a change of
// the system time between them does not distort them.
struct TimePoint {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> monotonic;
};

// Time source of the scrape wrapper; replaced by a fake in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Elapsed since t.
  virtual std::chrono::nanoseconds Since(const TimePoint& t) const = 0;
};

// The wall clock, with spans measured on the monotonic clock.
class SystemClock : public Clock {
 public:
  TimePoint Now() const override;
  std::chrono::nanoseconds Since(const TimePoint& t) const override;
};

std::shared_ptr<Clock> NewSystemClock();

}  // namespace corvath::clock
