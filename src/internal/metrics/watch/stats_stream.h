#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/core/util.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/restclient/client.h"

// Container statistics the engine streams at a fixed interval, kept so that
// a scrape serves the latest ones instead of asking for them.
namespace corvath::metrics {

// How a stream's readings look: the tool's JSON array of texts per interval
// (containers named by their short ID), or the REST service's
// {"Stats": [...]} object (whole IDs, exact numbers).
enum class StatsShape { Tool, Rest };

// Where the readings come from.
class StatsFeed {
 public:
  virtual ~StatsFeed() = default;
  // Hands on every reading until the stream ends (success) or fails, or the
  // stop is requested.
  virtual errors::Result<> Follow(const std::stop_token& stop,
                                  const std::function<void(std::string_view reading)>& onReading) = 0;
};

// `program stats --format json --interval N --no-reset`: the tool prints an
// indented array per interval, handed on whole; a line outside an array is
// handed on alone. A reading longer than maxReading ends it.
std::unique_ptr<StatsFeed> NewToolStatsFeed(std::string program, std::chrono::seconds interval,
                                            std::size_t maxReading);
// GET containers/stats?stream=true&interval=N on client, one object a line;
// a line longer than maxReading ends it.
std::unique_ptr<StatsFeed> NewRestStatsFeed(std::shared_ptr<restclient::Client> client,
                                            std::chrono::seconds interval, std::size_t maxReading);

// The latest statistics of each container, as the stream told them.
// Thread-safe.
class StatsStore {
 public:
  StatsStore(StatsShape shape, std::chrono::nanoseconds interval, std::shared_ptr<clock::Clock> clock);

  // Keeps what one reading tells; an unreadable one fails and changes nothing.
  errors::Result<> Take(core::JSONParser& parser, std::string_view reading);

  // Gives status's containers their latest statistics: none (StatsKnown
  // false) for a container whose last reading is older than three
  // intervals. A counter served lower than before for the same container
  // and start keeps the higher value. What is kept for a container listed
  // before and not now is dropped.
  void Fill(container::Status& status);

 private:
  struct Entry {
    container::Container latest;  // statistics fields only
    clock::TimePoint at;
    bool listed = false;
    // What was served, per start: counters never go below it.
    std::optional<container::Container> served;
    std::optional<int64_t> servedStart;
  };

  bool Stale(const Entry& e) const;
  std::string KeyOf(const std::string& id) const;

  const StatsShape shape_;
  const std::chrono::nanoseconds maxAge_;
  const std::shared_ptr<clock::Clock> clock_;
  const container::defaultParser toolReader_{false};
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // by the ID the stream names them with
};

// Follows a feed into a store on a thread of its own, started again with
// back-off (capped at 10 s) whenever it ends, until destroyed.
class StatsStream {
 public:
  StatsStream(std::unique_ptr<StatsFeed> feed, std::shared_ptr<StatsStore> store, logger::Logger& log);

  void Fill(container::Status& status) const { store_->Fill(status); }

 private:
  void run(std::stop_token stop);

  std::unique_ptr<StatsFeed> feed_;
  std::shared_ptr<StatsStore> store_;
  logger::Logger* log_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace corvath::metrics
