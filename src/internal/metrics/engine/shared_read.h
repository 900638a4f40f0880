#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/metrics/collectors/core/scrape_context.h"

namespace corvath::metrics {

// One engine reading at a time of each set of kinds, shared: a scrape that
// arrives while another scrape's reading of the same kinds is in flight
// waits for that reading instead of starting its own. The reading runs
// within the deadline of the scrape that started it, and is stopped only
// when every scrape waiting for it has gone.
template <typename Snapshot>
class SharedRead {
 public:
  // The reading of the kinds named by kinds for the scrape ctx describes: a
  // fresh one made by read, or the one in flight. Null when the scrape ended
  // (its stop or its deadline) before a shared reading it waited for was done.
  template <typename Read>
  std::shared_ptr<const Snapshot> Join(const std::string& kinds, const core::ScrapeContext& ctx, Read&& read) {
    std::shared_ptr<Flight> flight;
    bool leads = false;
    {
      std::lock_guard lock(mu_);
      auto& current = current_[kinds];
      leads = !current;
      if (leads) current = std::make_shared<Flight>();
      flight = current;
      ++flight->waiters;
    }
    bool left = false;
    // A scrape that goes away no longer holds the reading up, nor keeps it
    // alive for itself. Registered without the lock: a stop requested already
    // runs the callback at once.
    std::stop_callback onStop(ctx.stop, [&] {
      std::lock_guard inner(mu_);
      if (!left) {
        left = true;
        Leave(*flight);
      }
      flight->done.notify_all();
    });

    if (leads) {
      core::ScrapeContext shared{.deadline = ctx.deadline, .stop = flight->stop.get_token(),
                                 .scrapeTimeout = ctx.scrapeTimeout};
      auto result = std::make_shared<const Snapshot>(read(shared));
      std::lock_guard lock(mu_);
      flight->result = result;
      current_.erase(kinds);
      if (!left) {
        left = true;
        --flight->waiters;
      }
      flight->done.notify_all();
      return result;
    }

    std::unique_lock lock(mu_);
    auto finished = [&] { return flight->result != nullptr || left; };
    if (ctx.deadline) flight->done.wait_until(lock, *ctx.deadline, finished);
    else flight->done.wait(lock, finished);
    if (!left) {
      left = true;
      Leave(*flight);
    }
    return flight->result;
  }

 private:
  struct Flight {
    std::condition_variable done;
    std::shared_ptr<const Snapshot> result;
    std::stop_source stop;
    int waiters = 0;
  };
  // Called with mu_ held.
  void Leave(Flight& flight) {
    if (--flight.waiters == 0 && !flight.result) flight.stop.request_stop();
  }

  std::mutex mu_;
  // The readings in flight, by the kinds they read.
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> current_;
};

}  // namespace corvath::metrics
