/*
 * Turns the engine's event stream into counts per container name. FromLine parses a line and
 * FromEvent reduces it to a Seen, or to nothing when it does not count; Counters::Count adds it
 * and Snapshot copies the totals out. entries_ and byLastSeen_ hold the same names and change
 * together under mu_. The list's front is the name idle longest, which is where both the idle
 * limit and the limit on names take from.
 */
#include "internal/metrics/lifecycle/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvath::metrics::lifecycle {
namespace {

namespace dom = simdjson::dom;

// In the order of Event, since EventOf and EventName convert by position: "died" is at index 2,
// which is Event::Died.
constexpr std::array<std::string_view, kEvents> kNames = {"create", "start", "died", "oom", "restart", "remove"};

// A missing key and a value that is not an object both give nullopt.
std::optional<dom::object> ObjectAt(dom::object obj, std::string_view key) {
  dom::object out;
  if (obj.at_key(key).get_object().get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

// Missing, not a string and empty all come back as empty. The view points into the parser's
// document and dies with its next parse, which is why FromEvent copies what it returns.
std::string_view TextAt(std::optional<dom::object> obj, std::string_view key) {
  std::string_view out;
  if (!obj || obj->at_key(key).get_string().get(out) != simdjson::SUCCESS) return {};
  return out;
}

std::optional<Event> EventOf(std::string_view status) {
  auto it = std::find(kNames.begin(), kNames.end(), status);
  if (it == kNames.end()) return std::nullopt;
  return static_cast<Event>(it - kNames.begin());
}

}  // namespace

std::string_view EventName(Event e) { return kNames[static_cast<std::size_t>(e)]; }

// For example, Type "container", Action "died" and an Actor whose Attributes hold only name "web"
// give {"web", Died, ""}.
std::optional<Seen> FromEvent(dom::object event) {
  if (TextAt(event, "Type") != "container") return std::nullopt;
  std::string_view status = TextAt(event, "Status");
  if (status.empty()) status = TextAt(event, "Action");
  auto counted = EventOf(status);
  if (!counted) return std::nullopt;
  // The tool keeps the labels in Attributes beside Name; the REST service
  // puts the name among them, under the actor.
  auto attributes = ObjectAt(event, "Attributes");
  std::string_view name = TextAt(event, "Name");
  if (auto actor = ObjectAt(event, "Actor")) {
    if (!attributes) attributes = ObjectAt(*actor, "Attributes");
    if (name.empty()) name = TextAt(attributes, "name");
  }
  if (name.empty()) return std::nullopt;
  return Seen{.name = std::string(name), .event = *counted, .unit = std::string(TextAt(attributes, kUnitLabel))};
}

errors::Result<std::optional<Seen>> FromLine(dom::parser& parser, std::string_view line) {
  dom::element doc;
  // An error is kept for text that cannot be read; a readable event that does not count is an
  // empty optional.
  if (auto err = parser.parse(line.data(), line.size()).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("unreadable event: {}", simdjson::error_message(err)));
  }
  dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return errors::Fail("unreadable event: not a JSON object");
  return FromEvent(obj);
}

Counters::Counters(Options options, std::shared_ptr<clock::Clock> clock, logger::Logger& log)
    : options_(std::move(options)), clock_(std::move(clock)), log_(&log) {}

void Counters::Count(const Seen& seen) {
  // Asked before the lock is taken, so keep may run on several threads at once.
  if (options_.keep && !options_.keep(seen.name)) return;
  std::lock_guard lock(mu_);
  // Before the lookup, so a name that returns after the idle time starts again from zero.
  dropIdleLocked();
  const clock::TimePoint now = clock_->Now();
  auto it = entries_.find(seen.name);
  if (it == entries_.end()) {
    // Without this, a limit of zero would reach front() on an empty list below.
    if (options_.maxNames == 0) return;
    if (entries_.size() >= options_.maxNames) {
      // The least recently seen name makes room.
      entries_.erase(byLastSeen_.front());
      // Popped only after the erase, which uses the front string as its key.
      byLastSeen_.pop_front();
      if (!lastWarned_ || clock_->Since(*lastWarned_) >= kWarnEvery) {
        lastWarned_ = now;
        log_->Warn("Too many container names for the lifecycle counters; dropping the longest idle ones",
                   {{"limit", options_.maxNames}});
      }
    }
    byLastSeen_.push_back(seen.name);
    it = entries_.emplace(seen.name, Entry{.series = Series{.name = seen.name, .unit = {}, .counts = {}},
                                           .lastSeen = now,
                                           .order = std::prev(byLastSeen_.end())})
             .first;
  } else {
    // splice moves the node without invalidating iterators, so the stored order stays right.
    byLastSeen_.splice(byLastSeen_.end(), byLastSeen_, it->second.order);
    it->second.lastSeen = now;
  }
  Series& series = it->second.series;
  // A new container under the name says afresh which unit it belongs to;
  // other events may come without its labels.
  if (seen.event == Event::Create || !seen.unit.empty()) series.unit = seen.unit;
  ++series.counts[static_cast<std::size_t>(seen.event)];
}

std::vector<Series> Counters::Snapshot() {
  std::vector<Series> out;
  {
    std::lock_guard lock(mu_);
    dropIdleLocked();
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(entry.series);
  }
  // Sorted outside the lock, as these are copies.
  std::sort(out.begin(), out.end(), [](const Series& a, const Series& b) { return a.name < b.name; });
  return out;
}

// Needs mu_ held. The list runs from oldest to newest, so the first fresh name ends the loop: with
// an idle time of 60 minutes, names last seen 90, 60 and 10 minutes ago lose the first two.
void Counters::dropIdleLocked() {
  while (!byLastSeen_.empty()) {
    auto it = entries_.find(byLastSeen_.front());
    if (clock_->Since(it->second.lastSeen) < options_.idle) break;
    entries_.erase(it);
    byLastSeen_.pop_front();
  }
}

}  // namespace corvath::metrics::lifecycle
