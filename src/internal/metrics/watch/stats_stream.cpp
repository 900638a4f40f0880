/*
 * Keeps the latest container statistics by following a stream on a background thread, so that a
 * container list can be filled in from memory. StatsStream::run calls the feed's Follow, which
 * passes whole readings to StatsStore::Take, while Fill reads the same store from the caller's
 * side. Both sides share the entries map under the store's mutex; the JSON parser belongs to the
 * thread alone. The store's StatsShape must match the feed, since it decides both how a reading is
 * parsed and how containers are keyed.
 */
#include "internal/metrics/watch/stats_stream.h"

#include <algorithm>
#include <condition_variable>
#include <variant>

#include <fmt/format.h>

#include "internal/metrics/collectors/container/rest.h"
#include "internal/metrics/collectors/container/statistics.h"
#include "internal/metrics/rest/paths.h"
#include "internal/metrics/watch/event_stream.h"
#include "pkg/exec/exec.h"

namespace corvath::metrics {
namespace {

namespace dom = simdjson::dom;
using container::Container;

// The tool names a container by this much of its ID.
constexpr std::size_t kToolIDLength = 12;

// Attempts that bring no reading are followed by waits of 250 ms, 500 ms, 1, 2, 4 and 8 s; the
// next doubling would give 16 s and is capped at 10.
constexpr auto kFirstBackOff = std::chrono::milliseconds(250);
constexpr auto kMaxBackOff = std::chrono::seconds(10);

class ToolStatsFeed final : public StatsFeed {
 public:
  ToolStatsFeed(std::string program, std::chrono::seconds interval, std::size_t maxReading)
      : program_(std::move(program)), interval_(interval), maxReading_(maxReading) {}

  errors::Result<> Follow(const std::stop_token& stop,
                          const std::function<void(std::string_view)>& onReading) override {
    // The caller's token can only be observed, so a stop source of its own lets the line callback
    // end the child too. The relay passes the caller's stop on, at once if it was already
    // requested.
    std::stop_source cut;
    std::stop_callback relay(stop, [&] { cut.request_stop(); });
    std::string pending;
    bool tooLong = false;
    auto ran = exec::RunLines(
        program_, {"stats", "--format", "json", "--interval", std::to_string(interval_.count()), "--no-reset"},
        exec::LineOptions{.maxLine = maxReading_, .stop = cut.get_token()}, [&](std::string_view line) {
          // Lines may still arrive after the stop was requested; they must not restart a reading.
          if (tooLong) return;
          const std::string_view text = core::TrimSpace(line);
          // Outside an array, a blank line is dropped and other text goes on alone, so that the
          // receiver can reject it as unreadable.
          if (pending.empty() && !text.starts_with('[')) {
            if (!text.empty()) onReading(line);
            return;
          }
          // maxLine bounds a single line, this the whole array. The 1 is the newline added below:
          // with a limit of 10 and 6 bytes pending, a line of 3 fits and one of 4 does not.
          if (pending.size() + line.size() + 1 > maxReading_) {
            tooLong = true;
            cut.request_stop();
            return;
          }
          // Has to be taken before the append, after which pending is no longer empty.
          const bool opens = pending.empty();
          pending.append(line).push_back('\n');
          // The array's own closing bracket stands alone; "[]" is whole at once.
          if (text == "]" || (opens && text.ends_with(']'))) {
            onReading(pending);
            pending.clear();
          }
        });
    // Tested before ran, because the stop requested above may itself show up as a failure or an
    // exit status, which would hide the real cause.
    if (tooLong) return errors::Fail(fmt::format("statistics reading longer than the limit of {} bytes", maxReading_));
    if (!ran) return errors::Fail(errors::Wrap(ran.error(), "podman stats"));
    if (*ran != 0) return errors::Fail(fmt::format("podman stats: exit status {}", *ran));
    return {};
  }

 private:
  std::string program_;
  std::chrono::seconds interval_;
  std::size_t maxReading_;
};

class RestStatsFeed final : public StatsFeed {
 public:
  RestStatsFeed(std::shared_ptr<restclient::Client> client, std::chrono::seconds interval, std::size_t maxReading)
      : client_(std::move(client)), interval_(interval), maxReading_(maxReading) {}

  errors::Result<> Follow(const std::stop_token& stop,
                          const std::function<void(std::string_view)>& onReading) override {
    // Each line is one complete reading. The empty lambda stands for onUp, as a StatsFeed does not
    // report when its stream is up.
    return StreamLines(*client_, ContainerStatsStreamTarget(interval_), maxReading_, "statistics", stop, [] {}, onReading);
  }

 private:
  std::shared_ptr<restclient::Client> client_;
  std::chrono::seconds interval_;
  std::size_t maxReading_;
};

// Returns a view, not a copy, and tells a missing or non-string value (nullopt) from an empty
// string.
std::optional<std::string_view> TextAt(dom::object obj, std::string_view key) {
  auto v = core::JSONField(obj, key);
  return v ? core::JSONString(*v) : std::nullopt;
}

// The containers a reading names, each an empty record with that ID, for the
// readers to merge into.
errors::Result<container::Status> Named(core::JSONParser& parser, std::string_view reading, StatsShape shape) {
  dom::element doc;
  if (auto err = core::ParseJSON(parser, reading).get(doc); err != simdjson::SUCCESS) {
    return errors::Fail(fmt::format("unreadable statistics: {}", simdjson::error_message(err)));
  }
  container::Status named;
  auto add = [&](dom::element item, std::string_view key) {
    if (!item.is_object()) return;
    if (auto id = TextAt(core::JSONObject(item), key); id && !id->empty()) {
      // The ID is copied because the readers that merge into this record get the same parser, and
      // its next parse invalidates this document.
      named.Containers.push_back(Container{.ID = std::string(*id)});
    }
  };
  // A document of the other shape is not an error here; it just names no containers.
  if (shape == StatsShape::Tool && doc.is_array()) {
    for (dom::element item : core::JSONArray(doc)) add(item, "id");
  } else if (shape == StatsShape::Rest && doc.is_object()) {
    auto list = core::JSONField(core::JSONObject(doc), "Stats");
    if (list && list->is_array()) {
      for (dom::element item : core::JSONArray(*list)) add(item, "ContainerID");
    }
  }
  return named;
}

// reading's counters, none below what was served before: a counter never
// goes back within a container's life.
void KeepCountersUp(const Container& served, Container& reading) {
  for (const container::Statistic& s : container::kStatistics) {
    if (!s.Counter()) continue;
    // The variant holds pointers to members of different types, and visit picks the right one.
    // With 500 served and 480 read, the reading becomes 500.
    std::visit([&](auto field) { reading.*field = std::max(reading.*field, served.*field); }, s.field);
  }
}

}  // namespace

std::unique_ptr<StatsFeed> NewToolStatsFeed(std::string program, std::chrono::seconds interval,
                                            std::size_t maxReading) {
  return std::make_unique<ToolStatsFeed>(std::move(program), interval, maxReading);
}

std::unique_ptr<StatsFeed> NewRestStatsFeed(std::shared_ptr<restclient::Client> client,
                                            std::chrono::seconds interval, std::size_t maxReading) {
  return std::make_unique<RestStatsFeed>(std::move(client), interval, maxReading);
}

// With an interval of 5 s a reading is served until it is 15 s old.
StatsStore::StatsStore(StatsShape shape, std::chrono::nanoseconds interval, std::shared_ptr<clock::Clock> clock)
    : shape_(shape), maxAge_(3 * interval), clock_(std::move(clock)) {}

errors::Result<> StatsStore::Take(core::JSONParser& parser, std::string_view reading) {
  // Parsing and merging happen before the lock is taken, so Fill does not wait for them, and a
  // failure returns before any entry is touched.
  auto read = Named(parser, reading, shape_);
  if (!read) return errors::Fail(read.error());
  auto merged = shape_ == StatsShape::Tool ? toolReader_.ParseStats(parser, reading, *read)
                                           : container::MergeRestStats(parser, reading, *read);
  if (!merged) return merged;
  const clock::TimePoint now = clock_->Now();
  std::lock_guard lock(mu_);
  for (auto& c : read->Containers) {
    // An existing entry keeps its listed, served and servedStart, so the floor for counters
    // outlasts new readings; a new one starts as not listed.
    Entry& e = entries_[c.ID];
    e.latest = std::move(c);
    e.at = now;
  }
  // Never listed and no longer streamed: nothing will ask for it.
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.listed && Stale(kv.second); });
  return {};
}

void StatsStore::Fill(container::Status& status) {
  std::lock_guard lock(mu_);
  // Cleared for all and set again for those found below, so whatever is still false after the loop
  // is missing from this listing.
  for (auto& [key, e] : entries_) e.listed = false;
  for (auto& c : status.Containers) {
    auto found = entries_.find(KeyOf(c.ID));
    if (found == entries_.end()) {
      c.StatsKnown = false;
      continue;
    }
    Entry& e = found->second;
    // Set before the age check, so an entry that is merely stale is kept along with its counter
    // floor.
    e.listed = true;
    if (Stale(e)) {
      c.StatsKnown = false;
      continue;
    }
    // A copy, so that latest stays as the stream told it and only the served values are raised.
    Container serve = e.latest;
    // After a restart counters begin again, so the floor applies to the same start only: with 900
    // served and 20 read, a new start serves 20.
    if (e.served && e.servedStart == c.Started) KeepCountersUp(*e.served, serve);
    container::CopyStatistics(serve, c);
    // The raised values become the next floor. They are moved away only after being copied into c.
    e.served = std::move(serve);
    e.servedStart = c.Started;
  }
  // Gone from the listing; one the stream has not been asked about yet stays.
  std::erase_if(entries_, [](const auto& kv) { return !kv.second.listed && kv.second.served; });
}

// Strictly older: a reading exactly maxAge_ old still counts as fresh.
bool StatsStore::Stale(const Entry& e) const { return clock_->Since(e.at) > maxAge_; }

// Listings carry whole IDs, so for the tool's stream they are cut to the short form that Take used
// as the key.
std::string StatsStore::KeyOf(const std::string& id) const {
  return shape_ == StatsShape::Tool ? id.substr(0, kToolIDLength) : id;
}

// The thread is started by the last initializer, when the members run uses are already set. The
// logger is held by pointer and must outlive this object.
StatsStream::StatsStream(std::unique_ptr<StatsFeed> feed, std::shared_ptr<StatsStore> store, logger::Logger& log)
    : feed_(std::move(feed)), store_(std::move(store)), log_(&log), thread_([this](std::stop_token stop) {
        run(stop);
      }) {}

void StatsStream::run(std::stop_token stop) {
  core::JSONParser parser;
  std::chrono::nanoseconds backOff = kFirstBackOff;
  // Limits the log to one warning per outage, however many attempts fail, and one message when
  // readings return.
  bool lostLogged = false;
  while (!stop.stop_requested()) {
    bool flowed = false;
    auto followed = feed_->Follow(stop, [&](std::string_view reading) {
      if (auto taken = store_->Take(parser, reading); !taken) {
        log_->Debug("Ignoring unreadable container statistics", {{"error", taken.error()}});
        return;
      }
      // Reached only by a reading the store accepted, so a stream of unreadable ones still counts
      // as fruitless and backs off.
      flowed = true;
      if (std::exchange(lostLogged, false)) log_->Info("Container statistics stream is back");
    });
    // An end that was asked for is not a loss and is not logged.
    if (stop.stop_requested()) break;
    if (!lostLogged) {
      lostLogged = true;
      log_->Warn("Container statistics stream ended; starting it again",
                 {{"error", followed ? errors::Error::New("the stream ended") : followed.error()}});
    }
    // Reset before the wait and doubled after it, so a stream that did deliver is started again
    // after 250 ms.
    if (flowed) backOff = kFirstBackOff;
    std::mutex m;
    std::unique_lock lock(m);
    // The predicate is never true, so the wait ends by timeout or, at once, by a stop request,
    // which a plain sleep would hold up for as long as 10 s. The mutex guards nothing and is there
    // because the wait needs a lock.
    std::condition_variable_any().wait_for(lock, stop, backOff, [] { return false; });
    if (!flowed) backOff = std::min<std::chrono::nanoseconds>(backOff * 2, kMaxBackOff);
  }
}

}  // namespace corvath::metrics
