#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace corvath::metrics::core {

// What bounds one scrape's engine work: a point in time by which it must
// end, and a stop that is requested when the scrape is abandoned. Every
// engine command of the scrape is killed when either comes.
struct ScrapeContext {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::stop_token stop{};
  // The scrape time-out the client announced, for log lines.
  std::optional<std::chrono::nanoseconds> scrapeTimeout{};

  bool Ended() const {
    return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

// The context of the scrape running on this thread; without a ScopedScrape
// one without deadline or stop.
const ScrapeContext& CurrentScrape();

// Makes ctx the current scrape's context on this thread until it goes out of
// scope. The exposition interface has no room for a context, so the metrics
// handler sets it here and the collectors read it on the same thread; work
// handed to other threads gets the context passed explicitly.
class ScopedScrape {
 public:
  explicit ScopedScrape(const ScrapeContext& ctx);
  ~ScopedScrape();
  ScopedScrape(const ScopedScrape&) = delete;
  ScopedScrape& operator=(const ScopedScrape&) = delete;

 private:
  const ScrapeContext* previous_;
};

}  // namespace corvath::metrics::core
