#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvath::webconfig {

// Folds repeated failures per source (a client address) into at most one
// report per source per period, carrying how many failures it stands for,
// so that a flood of wrong passwords cannot flood the log too. The first
// failure of a source is reported at once; later ones within the period are
// counted and come with the first report after it. Memory is bounded: at
// most maxSources sources are tracked; when that many are, sources whose
// period is over are forgotten (their unreported count goes to the rest),
// and while none is, new sources share one entry, reported as kOtherSources.
// Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::string_view kOtherSources = "other";

  explicit RefusalLog(Clock::duration period = std::chrono::minutes(1), std::size_t maxSources = 1024,
                      Now now = [] { return Clock::now(); });

  struct Report {
    std::string source;
    std::uint64_t attempts = 0;  // failures since the source's last report, this one included
  };

  // Counts one failure from source; a report when one is due now.
  [[nodiscard]] std::optional<Report> Note(std::string_view source);

  std::size_t TrackedSources() const;

 private:
  struct Entry {
    Clock::time_point reported;
    std::uint64_t pending = 0;
  };
  std::optional<Report> Count(const std::string& source, Entry& entry, bool fresh, Clock::time_point now);
  bool ForgetExpired(Clock::time_point now);

  const Clock::duration period_;
  const std::size_t maxSources_;
  const Now now_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sources_;
  Entry others_;
  bool othersSeen_ = false;
  // While full: no entry can expire before this, so no sweep is tried.
  Clock::time_point nextSweep_{};
};

}  // namespace corvath::webconfig
