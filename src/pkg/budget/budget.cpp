/*
 * Draws bytes from a shared atomic count and gives them back through reservations.
 */
#include "pkg/budget/budget.h"

namespace corvath::budget {

bool MemoryBudget::Take(std::size_t bytes) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // The subtraction cannot wrap, as used never passes limit_: with limit 100 and 90 used, 20 is
    // refused.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::Reservation::Grow(std::size_t bytes) noexcept {
  if (budget_ && !budget_->Take(bytes)) return false;
  held_ += bytes;
  return true;
}

void MemoryBudget::Reservation::Release() noexcept {
  if (budget_ && held_ > 0) budget_->Give(held_);
  held_ = 0;
}

}  // namespace corvath::budget
