// One memory budget drawn on by many readers at once.
#include "pkg/budget/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvath::budget {
namespace {

TEST(MemoryBudget, GrowsWithinTheLimitAndGivesEverythingBackOnRelease) {
  MemoryBudget budget(100);
  auto a = budget.Reserve();
  auto b = budget.Reserve();
  EXPECT_TRUE(a.Grow(60));
  EXPECT_TRUE(b.Grow(40));
  EXPECT_EQ(budget.InUse(), 100u);
  // A step that would pass the limit takes nothing at all.
  EXPECT_FALSE(b.Grow(1));
  EXPECT_EQ(b.Held(), 40u);
  EXPECT_EQ(budget.InUse(), 100u);
  a.Release();
  EXPECT_EQ(budget.InUse(), 40u);
  EXPECT_TRUE(b.Grow(60));
  EXPECT_FALSE(a.Grow(1));
  b.Release();
  b.Release();  // twice gives back nothing more
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudget, AReservationGivesBackWhenItGoesOrIsReplaced) {
  MemoryBudget budget(1000);
  {
    auto held = budget.Reserve();
    ASSERT_TRUE(held.Grow(300));
    MemoryBudget::Reservation moved = std::move(held);
    EXPECT_EQ(moved.Held(), 300u);
    EXPECT_EQ(budget.InUse(), 300u);
    moved = budget.Reserve();  // the 300 go back
    EXPECT_EQ(budget.InUse(), 0u);
    ASSERT_TRUE(moved.Grow(10));
  }
  EXPECT_EQ(budget.InUse(), 0u);
  // Of no budget: grows without bound and touches nothing.
  MemoryBudget::Reservation free;
  EXPECT_TRUE(free.Grow(std::size_t{1} << 40));
}

TEST(MemoryBudget, ConcurrentReadersNeverPassTheLimitTogether) {
  MemoryBudget budget(10000);
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        auto r = budget.Reserve();
        while (r.Grow(700)) {
          if (budget.InUse() > budget.Limit()) passed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace corvath::budget
