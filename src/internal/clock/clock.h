#pragma once

#include <chrono>
#include <memory>

namespace corvath::clock {

using TimePoint = std::chrono::system_clock::time_point;

// Time source of the scrape wrapper; replaced by a fake in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Elapsed since t.
  virtual std::chrono::nanoseconds Since(TimePoint t) const = 0;
};

std::shared_ptr<Clock> NewSystemClock();

}  // namespace corvath::clock
