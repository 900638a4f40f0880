#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/errors/errors.h"

namespace corvath::ratelimit {

const errors::Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const errors::Error& ErrInvalidLimit();      // "invalid limit"
const errors::Error& ErrRateLimited();       // "rate limited"

// Token bucket: starts full, gains one token per interval up to its size.
// Get never waits and takes no lock, so it is safe from any number of
// request threads; the refill runs on a thread of its own until Stop.
class RateLimiter {
 public:
  ~RateLimiter();  // stops the refill thread
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; ErrRateLimited when none is left or after Stop.
  errors::Result<> Get();

  // Ends the refill thread (waits for it) and closes the bucket: every later
  // Get is refused. Calling it again does nothing.
  void Stop();

  std::chrono::nanoseconds Interval() const { return limit; }
  int64_t Size() const { return tokens.Capacity(); }

 private:
  // A bounded queue of empty tokens reduced to its length: an atomic count
  // changed only by compare-exchange, with a negative count meaning closed.
  // It starts full.
  class TokenQueue {
   public:
    explicit TokenQueue(int64_t capacity) : capacity_(capacity), count_(capacity) {}
    bool TryTake();
    bool TryOffer();
    void Close();
    int64_t Capacity() const { return capacity_; }

   private:
    static constexpr int64_t kClosed = -1;
    const int64_t capacity_;
    std::atomic<int64_t> count_;
  };

  // The periodic timer behind the refill loop. Its lock and condition
  // variable exist only so that Stop can wake the loop at once.
  struct Ticker {
    std::mutex stopMu;  // serialises Stop callers around the join
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::thread thread;
  };

  RateLimiter(std::chrono::nanoseconds interval, int64_t size);
  void startRefreshTokens();

  TokenQueue tokens;
  const std::chrono::nanoseconds limit;
  Ticker ticker;

  friend errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds, int64_t);
};

// Fails with ErrLimitNotPositive when size <= 0 (checked first), with
// ErrInvalidLimit when interval <= 0.
errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, int64_t size);

}  // namespace corvath::ratelimit
