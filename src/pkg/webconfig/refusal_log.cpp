/*
 * Counts failures per source under one mutex and decides which of them yield a report. Note picks
 * the entry, a source's own or the shared one when the table stays full; Count adds the failure to
 * it and, when a report is due, hands out the pending number and resets it.
 */
#include "pkg/webconfig/refusal_log.h"

#include <algorithm>
#include <utility>

namespace corvath::webconfig {

RefusalLog::RefusalLog(Clock::duration period, std::size_t maxSources, Now now)
    : period_(period), maxSources_(std::max<std::size_t>(maxSources, 1)), now_(std::move(now)) {}

std::optional<RefusalLog::Report> RefusalLog::Note(std::string_view source) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::string key(source);
  if (auto it = sources_.find(key); it != sources_.end()) return Count(key, it->second, false, now);
  if (sources_.size() >= maxSources_ && !ForgetExpired(now)) {
    const bool fresh = !othersSeen_;
    othersSeen_ = true;
    return Count(std::string(kOtherSources), others_, fresh, now);
  }
  // A new entry's reported is the default time point, which may lie less than a period back, so
  // fresh forces the first report.
  return Count(key, sources_[key], true, now);
}

std::optional<RefusalLog::Report> RefusalLog::Count(const std::string& source, Entry& entry, bool fresh,
                                                    Clock::time_point now) {
  ++entry.pending;
  // With a period of 60 s, failures at 0, 10, 20 and 70 s give a report at 0 with 1 attempt and
  // one at 70 with 3.
  if (!fresh && now - entry.reported < period_) return std::nullopt;
  entry.reported = now;
  return Report{source, std::exchange(entry.pending, 0)};
}

// Drops the sources whose period is over; true when room was made.
bool RefusalLog::ForgetExpired(Clock::time_point now) {
  // Keeps a flood of new sources from scanning the full table on each failure.
  if (now < nextSweep_) return false;
  auto oldest = Clock::time_point::max();
  const std::size_t before = sources_.size();
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (now - it->second.reported >= period_) {
      // What it never reported still counts, with the rest.
      others_.pending += it->second.pending;
      it = sources_.erase(it);
    } else {
      oldest = std::min(oldest, it->second.reported);
      ++it;
    }
  }
  if (sources_.size() < before) return true;
  nextSweep_ = oldest + period_;
  return false;
}

std::size_t RefusalLog::TrackedSources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

}  // namespace corvath::webconfig
