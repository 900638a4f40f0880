// Placeholder until the clock lands.
#include "internal/clock/clock.h"
namespace corvath::clock {
std::shared_ptr<Clock> NewSystemClock() { return nullptr; }
}  // namespace corvath::clock
