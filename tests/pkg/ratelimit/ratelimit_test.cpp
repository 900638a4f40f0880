#include "pkg/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvath::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<RateLimiter> MustCreate(std::chrono::nanoseconds interval, int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter.has_value()) << limiter.error().Text();
  return limiter.has_value() ? *limiter : nullptr;
}

// Takes tokens until refused and says how many it got.
int Drain(RateLimiter& limiter) {
  int n = 0;
  while (limiter.Get().has_value()) ++n;
  return n;
}

TEST(NewRateLimiter, RefusesSizesAndIntervalsThatAreNotPositive) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t size;
    const errors::Error& want;
    const char* text;
  };
  const Case cases[] = {
      {1s, 0, ErrLimitNotPositive(), "limit must be greater than zero"},
      {1s, -5, ErrLimitNotPositive(), "limit must be greater than zero"},
      // The size is checked before the interval.
      {0s, 0, ErrLimitNotPositive(), "limit must be greater than zero"},
      {-1s, -1, ErrLimitNotPositive(), "limit must be greater than zero"},
      {0s, 1, ErrInvalidLimit(), "invalid limit"},
      {-1ns, 100, ErrInvalidLimit(), "invalid limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval.count() << "ns, size " << c.size);
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.has_value());
    EXPECT_TRUE(limiter.error() == c.want);
    EXPECT_EQ(limiter.error().Text(), c.text);
  }
}

TEST(RateLimiter, StartsFullAndRefusesTheRequestAfterTheLastToken) {
  for (int64_t size : {1, 2, 100}) {
    SCOPED_TRACE(size);
    auto limiter = MustCreate(1h, size);
    ASSERT_TRUE(limiter);
    EXPECT_EQ(limiter->Size(), size);
    EXPECT_EQ(limiter->Interval(), 1h);
    for (int64_t i = 0; i < size; ++i) ASSERT_TRUE(limiter->Get().has_value()) << "token " << i;
    auto refused = limiter->Get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error() == ErrRateLimited());
    EXPECT_EQ(refused.error().Text(), "rate limited");
  }
}

TEST(RateLimiter, RefillsOneTokenPerInterval) {
  auto limiter = MustCreate(200ms, 5);
  ASSERT_TRUE(limiter);
  ASSERT_EQ(Drain(*limiter), 5);

  // The first refill brings one token, not a full bucket.
  const auto deadline = Clock::now() + 5s;
  bool refilled = false;
  while (!refilled && Clock::now() < deadline) {
    refilled = limiter->Get().has_value();
    if (!refilled) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(refilled) << "no token came back within 5s";
  EXPECT_FALSE(limiter->Get().has_value());
}

TEST(RateLimiter, NeverAdmitsMoreThanOnePerIntervalAfterTheBucketIsEmpty) {
  auto limiter = MustCreate(50ms, 1);
  ASSERT_TRUE(limiter);
  ASSERT_EQ(Drain(*limiter), 1);

  const auto start = Clock::now();
  int admitted = 0;
  while (Clock::now() - start < 600ms) {
    if (limiter->Get().has_value()) ++admitted;
    std::this_thread::sleep_for(2ms);
  }
  const auto elapsed = Clock::now() - start;
  // Ticks never come early, so at most one per whole interval elapsed (plus
  // the one that may have been due right at the start).
  EXPECT_LE(admitted, elapsed / 50ms + 1);
  EXPECT_GE(admitted, 2);
}

TEST(RateLimiter, IdleBucketFillsUpToItsSizeOnly) {
  auto limiter = MustCreate(10ms, 3);
  ASSERT_TRUE(limiter);
  ASSERT_EQ(Drain(*limiter), 3);
  std::this_thread::sleep_for(600ms);  // about 60 refill ticks
  // A tick may land while draining, which adds at most one.
  const int n = Drain(*limiter);
  EXPECT_GE(n, 3);
  EXPECT_LE(n, 4);
}

TEST(RateLimiter, StopEndsRefillPromptlyAndRefusesEveryLaterRequest) {
  for (auto interval : {std::chrono::nanoseconds(10ms), std::chrono::nanoseconds(1h), std::chrono::nanoseconds::max()}) {
    SCOPED_TRACE(interval.count());
    auto limiter = MustCreate(interval, 4);
    ASSERT_TRUE(limiter);
    ASSERT_TRUE(limiter->Get().has_value());

    const auto before = Clock::now();
    limiter->Stop();
    // The refill thread waits for its next tick on a condition variable and
    // must wake at once, even with an interval of an hour or more.
    EXPECT_LT(Clock::now() - before, 2s);

    auto refused = limiter->Get();
    ASSERT_FALSE(refused.has_value()) << "tokens left in the bucket must not be handed out after Stop";
    EXPECT_TRUE(refused.error() == ErrRateLimited());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(limiter->Get().has_value()) << "refilled after Stop";
    limiter->Stop();  // a second Stop is harmless
  }
}

TEST(RateLimiter, DestroyingARunningLimiterDoesNotWaitForTheNextTick) {
  const auto before = Clock::now();
  {
    auto limiter = MustCreate(1h, 10);
    ASSERT_TRUE(limiter);
  }
  EXPECT_LT(Clock::now() - before, 2s);
}

TEST(RateLimiter, ConcurrentRequestsNeverShareOrInventTokens) {
  constexpr int kSize = 200000;
  constexpr int kThreads = 8;
  constexpr int kAttempts = 50000;  // twice as many attempts as tokens
  auto limiter = MustCreate(1h, kSize);
  ASSERT_TRUE(limiter);

  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kAttempts; ++i)
        if (limiter->Get().has_value()) admitted.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kSize);
}

}  // namespace
}  // namespace corvath::ratelimit
