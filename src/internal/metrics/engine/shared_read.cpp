#include "internal/metrics/engine/shared_read.h"

namespace corvath::metrics {

void SharedRead::Leave(Flight& flight) {
  // Called with mu_ held.
  if (--flight.waiters == 0 && !flight.result) flight.stop.request_stop();
}

std::shared_ptr<const Snapshot> SharedRead::Join(const std::string& kinds, const core::ScrapeContext& ctx,
                                                 const Read& read) {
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

}  // namespace corvath::metrics
