#include "pkg/ratelimit/ratelimit.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

namespace corvath::ratelimit {

const errors::Error& ErrLimitNotPositive() {
  static const auto e = errors::Error::New("limit must be greater than zero");
  return e;
}
const errors::Error& ErrInvalidLimit() {
  static const auto e = errors::Error::New("invalid limit");
  return e;
}
const errors::Error& ErrRateLimited() {
  static const auto e = errors::Error::New("rate limited");
  return e;
}

bool RateLimiter::TokenQueue::TryTake() {
  int64_t n = count_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;  // empty or closed
}

bool RateLimiter::TokenQueue::TryOffer() {
  int64_t n = count_.load(std::memory_order_relaxed);
  while (n >= 0 && n < capacity_) {
    if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;  // full or closed: the token is dropped
}

void RateLimiter::TokenQueue::Close() { count_.store(kClosed, std::memory_order_release); }

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size) : tokens(size), limit(interval) {}

RateLimiter::~RateLimiter() { Stop(); }

errors::Result<> RateLimiter::Get() {
  if (tokens.TryTake()) return {};
  return errors::Fail(ErrRateLimited());
}

void RateLimiter::Stop() {
  std::lock_guard stopLock(ticker.stopMu);
  {
    std::lock_guard lock(ticker.mu);
    ticker.stopping = true;
  }
  ticker.cv.notify_all();
  if (ticker.thread.joinable() && ticker.thread.get_id() != std::this_thread::get_id()) ticker.thread.join();
  tokens.Close();
}

namespace {

using Clock = std::chrono::steady_clock;

// t + d without overflowing the clock's range.
Clock::time_point SaturatingAdd(Clock::time_point t, std::chrono::nanoseconds d) {
  const auto room = Clock::time_point::max() - t;
  if (d >= room) return Clock::time_point::max();
  return t + d;
}

}  // namespace

void RateLimiter::startRefreshTokens() {
  // Ticks keep a fixed phase like a periodic timer; ticks missed while the
  // machine was suspended collapse into one, as a timer with a one-slot
  // channel would deliver them.
  auto next = SaturatingAdd(Clock::now(), limit);
  std::unique_lock lock(ticker.mu);
  while (!ticker.stopping) {
    auto now = Clock::now();
    if (now < next) {
      // Waits are cut into days so that huge intervals never hand the
      // condition variable a deadline near the clock's limit.
      ticker.cv.wait_until(lock, std::min(next, SaturatingAdd(now, std::chrono::hours(24))));
      continue;
    }
    tokens.TryOffer();
    const auto behind = now - next;
    const auto ticks = behind / limit + 1;
    const auto step = ticks > std::numeric_limits<int64_t>::max() / limit.count()
                          ? std::chrono::nanoseconds::max()
                          : std::chrono::nanoseconds(ticks * limit.count());
    next = SaturatingAdd(next, step);
  }
}

errors::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, int64_t size) {
  if (size <= 0) return errors::Fail(ErrLimitNotPositive());
  if (interval <= std::chrono::nanoseconds::zero()) return errors::Fail(ErrInvalidLimit());
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(interval, size));
  try {
    limiter->ticker.thread = std::thread([raw = limiter.get()] { raw->startRefreshTokens(); });
  } catch (const std::system_error& e) {
    return errors::Fail(std::string("cannot start the token refill thread: ") + e.what());
  }
  return limiter;
}

}  // namespace corvath::ratelimit
