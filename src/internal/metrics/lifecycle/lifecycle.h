#pragma once

#include <simdjson.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clock/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

// Container lifecycle events counted per container name from the engine's
// event stream, so that a container removed and created again under its
// name (as systemd units do) keeps one series.
namespace corvath::metrics::lifecycle {

enum class Event { Create, Start, Died, OOM, Restart, Remove };
inline constexpr std::size_t kEvents = 6;

// "create", "start", "died", "oom", "restart", "remove".
std::string_view EventName(Event e);

// The label that names a container's systemd unit.
inline constexpr std::string_view kUnitLabel = "PODMAN_SYSTEMD_UNIT";

// One counted event: whose, which, and the unit named in the container's
// labels (empty without one).
struct Seen {
  std::string name;
  Event event;
  std::string unit;
};

// What one event of the stream counts for: nothing unless it is a
// container's create, start, died, oom, restart or remove with a name. Reads
// both shapes: the tool's {"Type","Status","Name","Attributes":{labels}} and
// the REST service's {"Type","Action","Actor":{"Attributes":{"name",labels}}}.
std::optional<Seen> FromEvent(simdjson::dom::object event);

// The same of one line of the stream; a line that is not a JSON object fails.
[[nodiscard]] errors::Result<std::optional<Seen>> FromLine(simdjson::dom::parser& parser, std::string_view line);

struct Options {
  std::size_t maxNames = 10000;
  // A name with no event for this long is dropped.
  std::chrono::nanoseconds idle = std::chrono::hours(1);
  // Set: only names it keeps are counted (the container filters).
  std::function<bool(std::string_view name)> keep{};
};

// One name's counts.
struct Series {
  std::string name;
  std::string unit;
  std::array<uint64_t, kEvents> counts{};  // by Event

  uint64_t Count(Event e) const { return counts[static_cast<std::size_t>(e)]; }
};

// The counts since start-up. Thread-safe: events come from the stream's
// thread, snapshots go to scrapes.
class Counters {
 public:
  Counters(Options options, std::shared_ptr<clock::Clock> clock, logger::Logger& log);

  void Count(const Seen& seen);

  // Every name seen within the idle time, in name order.
  std::vector<Series> Snapshot();

  static constexpr std::chrono::nanoseconds kWarnEvery = std::chrono::hours(1);

 private:
  struct Entry {
    Series series;
    clock::TimePoint lastSeen;
    std::list<std::string>::iterator order;
  };

  void dropIdleLocked();

  const Options options_;
  const std::shared_ptr<clock::Clock> clock_;
  logger::Logger* log_;

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> byLastSeen_;  // least recently seen first
  std::optional<clock::TimePoint> lastWarned_;
};

}  // namespace corvath::metrics::lifecycle
