/*
 * Checks how engine event lines become counts per container name. FromLine turns one line of JSON
 * into an error, into nothing when the event does not count, or into a name, event and unit;
 * Counters adds these up and hands them out through Snapshot. The counter tests put events
 * straight into Count and move a manual clock, so that idle times and the pause between warnings
 * are exact and need no waiting. Table renders a snapshot as text rows for comparison.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "internal/metrics/lifecycle/lifecycle.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/process.h"

namespace corvath::metrics::lifecycle {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An event without a unit ends in a space, which is why expected texts such as "again create "
// have one.
std::string Describe(const Seen& s) { return fmt::format("{} {} {}", s.name, EventName(s.event), s.unit); }

std::vector<std::string> ReadStream(const std::string& fixture) {
  // One parser serves all lines. A simdjson parser reuses its memory, so what it parsed from one
  // line ends with the next; each event is turned into a string before that.
  simdjson::dom::parser parser;
  std::istringstream in(testsupport::ReadFile(CORVATH_FIXTURES "/diskusage/" + fixture));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto seen = FromLine(parser, line);
    EXPECT_TRUE(seen) << line;
    // Two questions: did the line parse, and does its event count? An event that does not count is
    // passed over silently, while a line that fails is reported above and the reading goes on.
    if (seen && *seen) out.push_back(Describe(**seen));
  }
  return out;
}

// Captured from Podman 4.3.1 (capture.sh beside the fixtures): a unit's
// container that exits with 3, removed and created again under its name; one
// restarted; one killed for memory (the kernel killed it, but this engine
// reported no "oom" for it: it counts as died).
TEST(LifecycleEvents, BothStreamsCountTheSameEvents) {
  const auto tool = ReadStream("events_--format_json.txt");
  // Order matters as well as content. One restart shows up as restart, died and start, so "again"
  // has two starts and two deaths for a single create.
  EXPECT_THAT(tool, ElementsAre("life create life.service", "life start life.service", "life died life.service",
                                "life remove life.service", "life create life.service", "life start life.service",
                                "life died life.service", "life remove life.service", "again create ",
                                "again start ", "again restart ", "again died ", "again start ", "oomer create ",
                                "oomer start ", "oomer died ", "oomer remove ", "again died ", "again remove "));
  EXPECT_THAT(ReadStream("rest_events.txt"), ElementsAreArray(tool));
}

TEST(LifecycleEvents, OnlyNamedContainerEventsOfTheSixCount) {
  // The lines come in two shapes. The tool's has Name and Status at the top and the unit under
  // Attributes; the service's has Action at the top and both name and unit under Actor.Attributes.
  // A missing name means not counted, even with an ID, while a missing or unusable unit only
  // leaves the unit empty.
  struct Case {
    std::string name;
    std::string line;
    std::string seen;  // empty: not counted
  } cases[] = {
      {"tool oom", R"({"Name":"db","Status":"oom","Type":"container","Attributes":{"PODMAN_SYSTEMD_UNIT":"db.service"}})",
       "db oom db.service"},
      {"tool without labels", R"({"Name":"db","Status":"start","Type":"container","Attributes":null})", "db start "},
      {"service oom", R"({"Type":"container","Action":"oom","Actor":{"ID":"1","Attributes":{"name":"db","PODMAN_SYSTEMD_UNIT":"u"}}})",
       "db oom u"},
      {"service without attributes", R"({"Type":"container","Action":"remove","Actor":{"ID":"1"}})", ""},
      {"a pod's", R"({"Name":"p","Status":"create","Type":"pod"})", ""},
      {"an image's", R"({"Name":"busybox","Status":"remove","Type":"image"})", ""},
      {"another event", R"({"Name":"db","Status":"cleanup","Type":"container"})", ""},
      {"no name", R"({"ID":"abc","Status":"died","Type":"container"})", ""},
      {"a unit that is not text", R"({"Name":"db","Status":"died","Type":"container","Attributes":{"PODMAN_SYSTEMD_UNIT":3}})",
       "db died "},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = FromLine(parser, c.line);
    ASSERT_TRUE(seen) << seen.error().Text();
    // Describe always puts two spaces in its text, so an empty string can only stand for an event
    // that was not counted.
    EXPECT_EQ(*seen ? Describe(**seen) : "", c.seen);
  }
  // These are errors, unlike the uncounted events above. The last two are valid JSON but not
  // objects.
  for (const char* line : {"", "not json", "[1]", "\"create\""}) {
    EXPECT_FALSE(FromLine(parser, line)) << line;
  }
}

// The log is made from logs in its initializer, so logs has to be declared before it. The clock is
// shared with the counters, and advancing it here moves their time too.
struct Fixture {
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture logs;
  logger::Logger log = logs.MakeLogger();

  std::unique_ptr<Counters> Make(Options options = {}) { return std::make_unique<Counters>(options, clock, log); }
};

// name unit create start died oom restart remove
std::vector<std::string> Table(Counters& counters) {
  std::vector<std::string> out;
  // Rows keep the order of Snapshot and are compared in order, so Snapshot has to sort by name:
  // "db" comes before "web" below although it was counted later. An empty unit becomes "-" to keep
  // the columns in place.
  for (const auto& s : counters.Snapshot()) {
    out.push_back(fmt::format("{} {} {} {} {} {} {} {}", s.name, s.unit.empty() ? "-" : s.unit, s.Count(Event::Create),
                              s.Count(Event::Start), s.Count(Event::Died), s.Count(Event::OOM),
                              s.Count(Event::Restart), s.Count(Event::Remove)));
  }
  return out;
}

TEST(LifecycleCounters, AContainerCreatedAgainUnderItsNameKeepsOneSeries) {
  Fixture f;
  auto counters = f.Make();
  for (int round = 0; round < 3; ++round) {
    // Three rounds of four events give 3 in each of those columns. Remove does not end the series,
    // or the counts would start again in every round.
    for (Event e : {Event::Create, Event::Start, Event::Died, Event::Remove}) counters->Count({"web", e, "web.service"});
    f.clock->Advance(10s);
  }
  counters->Count({"db", Event::Create, ""});
  counters->Count({"db", Event::OOM, ""});
  counters->Count({"db", Event::Restart, ""});
  EXPECT_THAT(Table(*counters), ElementsAre("db - 1 0 0 1 1 0", "web web.service 3 3 3 0 0 3"));

  // Events without the labels keep the unit; a new container under the name
  // says its own.
  counters->Count({"web", Event::Died, ""});
  EXPECT_THAT(Table(*counters)[1], "web web.service 3 3 4 0 0 3");
  // A create sets the unit even to nothing, unlike the died event before it; the counts go on from
  // 3 to 4.
  counters->Count({"web", Event::Create, ""});
  EXPECT_THAT(Table(*counters)[1], "web - 4 3 4 0 0 3");
  counters->Count({"web", Event::Start, "other.service"});
  EXPECT_THAT(Table(*counters)[1], "web other.service 4 4 4 0 0 3");
}

TEST(LifecycleCounters, ANameIdleForAnHourIsDropped) {
  Fixture f;
  auto counters = f.Make();
  counters->Count({"old", Event::Create, ""});
  counters->Count({"busy", Event::Create, ""});
  f.clock->Advance(40min);
  counters->Count({"busy", Event::Start, ""});
  // "old" has now been idle for one nanosecond less than an hour and stays; "busy" was seen 20
  // minutes ago.
  f.clock->Advance(20min - 1ns);
  EXPECT_THAT(Table(*counters), ElementsAre("busy - 1 1 0 0 0 0", "old - 1 0 0 0 0 0"));
  // Exactly an hour is already too long. No event is counted in between, so the snapshot alone has
  // to leave out what has expired.
  f.clock->Advance(1ns);
  EXPECT_THAT(Table(*counters), ElementsAre("busy - 1 1 0 0 0 0"));
  // 20 + 40 minutes bring "busy" to its hour as well.
  f.clock->Advance(40min);
  EXPECT_THAT(Table(*counters), IsEmpty());
  // Seen again later, it counts afresh.
  counters->Count({"old", Event::Start, ""});
  EXPECT_THAT(Table(*counters), ElementsAre("old - 0 1 0 0 0 0"));
}

TEST(LifecycleCounters, TheLongestIdleNameMakesRoomWithOneWarningAnHour) {
  Fixture f;
  // The long idle time keeps expiry out of a test that spans about an hour, so names leave only
  // for want of room.
  auto counters = f.Make(Options{.maxNames = 3, .idle = 24h});
  for (const char* name : {"a", "b", "c"}) {
    counters->Count({name, Event::Create, ""});
    f.clock->Advance(1min);
  }
  counters->Count({"a", Event::Start, ""});  // b is now the longest idle
  counters->Count({"d", Event::Create, ""});
  EXPECT_THAT(Table(*counters), ElementsAre("a - 1 1 0 0 0 0", "c - 1 0 0 0 0 0", "d - 1 0 0 0 0 0"));
  // "c", last seen in minute 2, goes this time. Two names have now been pushed out in minute 3,
  // with one warning for both.
  counters->Count({"e", Event::Create, ""});
  EXPECT_THAT(Table(*counters), ElementsAre("a - 1 1 0 0 0 0", "d - 1 0 0 0 0 0", "e - 1 0 0 0 0 0"));
  ASSERT_EQ(f.logs.Entries().size(), 1u);
  EXPECT_EQ(f.logs.Entries()[0].level, logger::Level::Warning);

  f.clock->Advance(59min);
  // "a", "d" and "e" were all last seen in minute 3, so the clock cannot tell them apart: the
  // order of counting decides, and "f" and "g" push out "a" and "d".
  counters->Count({"f", Event::Create, ""});
  EXPECT_EQ(f.logs.Entries().size(), 1u);
  // Minute 63, a full hour after the first warning; "f" in minute 62 was still too early for
  // another.
  f.clock->Advance(1min);
  counters->Count({"g", Event::Create, ""});
  EXPECT_EQ(f.logs.Entries().size(), 2u);
  EXPECT_THAT(Table(*counters), ElementsAre("e - 1 0 0 0 0 0", "f - 1 0 0 0 0 0", "g - 1 0 0 0 0 0"));
}

TEST(LifecycleCounters, OnlyNamesTheFilterKeepsAreCounted) {
  Fixture f;
  // A refused name gets no row at all, not a row of zeros.
  auto counters = f.Make(Options{.keep = [](std::string_view name) { return name.starts_with("web"); }});
  for (const char* name : {"web-1", "db", "web-2", "cache"}) counters->Count({name, Event::Start, ""});
  EXPECT_THAT(Table(*counters), ElementsAre("web-1 - 0 1 0 0 0 0", "web-2 - 0 1 0 0 0 0"));
}

TEST(LifecycleCounters, EventsAndSnapshotsFromSeveralThreads) {
  Fixture f;
  auto counters = f.Make();
  std::atomic<bool> done = false;
  // The loop watches only done, not the jthread's stop token. Leaving the test before done is set
  // would make the reader's destructor wait for ever.
  std::jthread reader([&] {
    while (!done) {
      for (const auto& s : counters->Snapshot()) EXPECT_LE(s.Count(Event::Start), 1000u);
    }
  });
  {
    // The inner block ends with the vector's destruction, which joins both writers, so the totals
    // below are taken when all events are in.
    std::vector<std::jthread> streams;
    for (int t = 0; t < 2; ++t) {
      streams.emplace_back([&, t] {
        // Each writer sends 1000 events over 100 names, 10 for each name. The exact totals need a
        // default name limit of at least 100; the clock stands still, so nothing expires.
        for (int i = 0; i < 1000; ++i) counters->Count({fmt::format("c{}", i % 100), t ? Event::Start : Event::Died, ""});
      });
    }
  }
  done = true;
  uint64_t starts = 0, died = 0;
  auto all = counters->Snapshot();
  for (const auto& s : all) {
    starts += s.Count(Event::Start);
    died += s.Count(Event::Died);
  }
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(starts, 1000u);
  EXPECT_EQ(died, 1000u);
}

}  // namespace
}  // namespace corvath::metrics::lifecycle
