#include "internal/clock/clock.h"

namespace corvath::clock {

TimePoint SystemClock::Now() const {
  return TimePoint{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::chrono::nanoseconds SystemClock::Since(const TimePoint& t) const {
  if (t.monotonic) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *t.monotonic);
  }
  // A point made elsewhere, without a monotonic reading: the wall clock is
  // all there is.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t.wall);
}

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

}  // namespace corvath::clock
