#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/engine/engine.h"

namespace corvath::metrics {

// One engine reading at a time of each set of kinds, shared: a scrape that
// arrives while another scrape's reading of the same kinds is in flight
// waits for that reading instead of starting its own. The reading runs
// within the deadline of the scrape that started it, and is stopped only
// when every scrape waiting for it has gone.
class SharedRead {
 public:
  using Read = std::function<Snapshot(const core::ScrapeContext&)>;

  // The reading of the kinds named by kinds for the scrape ctx describes: a
  // fresh one, or the one in flight. Null when the scrape ended (its stop or
  // its deadline) before a shared reading it waited for was done.
  std::shared_ptr<const Snapshot> Join(const std::string& kinds, const core::ScrapeContext& ctx, const Read& read);

 private:
  struct Flight {
    std::condition_variable done;
    std::shared_ptr<const Snapshot> result;
    std::stop_source stop;
    int waiters = 0;
  };
  void Leave(Flight& flight);

  std::mutex mu_;
  // The readings in flight, by the kinds they read.
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> current_;
};

}  // namespace corvath::metrics
