// Streamed container statistics: the two stream readers, what is kept of
// them, and the watched engine serving them instead of reading them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/podman.h"
#include "internal/metrics/watch/stats_stream.h"
#include "internal/metrics/engine/watched_engine.h"
#include "pkg/restclient/unix_server.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "model_engine.h"

namespace corvath::metrics {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// All 64 digits, as the listings and the service give it. The tool's reading below has only the
// first 12, so the store must match a container by the start of its ID.
const std::string kID = "26575a7c7f1de2a4b646e06a6134f4f128109e23b5c9c5adac6f368e94fb16b4";

// As Podman 4.3 prints them, one per interval.
constexpr char kToolReading[] = R"([
 {
  "id": "26575a7c7f1d",
  "name": "s1",
  "cpu_time": "1.5s",
  "cpu_percent": "101.30%",
  "mem_usage": "1.634MB / 25.27GB",
  "net_io": "292B / 840B",
  "block_io": "4kB / 0B",
  "pids": "3"
 }
]
)";
// CPU time goes in as nanoseconds, so 1'500'000'000 is served as 1.5 seconds. The other numbers
// are fixed; BlockInput is 4000 to equal the tool's 4kB. No newline is added, so whoever builds a
// stream must add it.
std::string RestReading(int64_t cpuNanos, int64_t memory, int64_t netInput) {
  return fmt::format(
      R"({{"Error":null,"Stats":[{{"ContainerID":"{}","Name":"s1","CPUNano":{},"CPUSystemNano":500000000,"MemUsage":{},"MemLimit":25270345728,"NetInput":{},"NetOutput":1236,"BlockInput":4000,"BlockOutput":0,"PIDs":3}}]}})",
      kID, cpuNanos, memory, netInput);
}

// A listing as it is before any statistics are filled in. The start time tells one run of the
// container from the next.
container::Status Listing(std::optional<int64_t> started = 100) {
  return container::Status{.Containers = {container::Container{.ID = kID, .Name = "s1", .Started = started}}};
}

class StatsStoreTest : public ::testing::Test {
 protected:
  // Shows what a scrape would get. It fills a new listing each time, so no value can be left over
  // from an earlier call. Filling also tells the store which containers still exist.
  container::Container Served(StatsStore& store, std::optional<int64_t> started = 100) {
    auto status = Listing(started);
    store.Fill(status);
    return status.Containers.at(0);
  }

  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  core::JSONParser parser;
};

// The tool's texts must give the same kind of numbers as the service's integers. Its units are
// decimal: 1.634MB is 1634000 bytes and 4kB is 4000.
TEST_F(StatsStoreTest, ReadsEitherShape) {
  struct Case {
    StatsShape shape;
    std::string reading;
    double cpu;
    int64_t memory, netInput, blockInput;
  } cases[] = {
      {StatsShape::Tool, kToolReading, 1.5, 1634000, 292, 4000},
      {StatsShape::Rest, RestReading(1'500'000'000, 745472, 612), 1.5, 745472, 612, 4000},
  };
  for (const auto& c : cases) {
    StatsStore store(c.shape, std::chrono::seconds(5), clock);
    auto before = Served(store);
    // A container that no reading has told of is marked as unknown, so its zeros can't be taken
    // for measurements.
    EXPECT_FALSE(before.StatsKnown) << "nothing streamed yet";
    ASSERT_TRUE(store.Take(parser, c.reading)) << c.reading;
    auto got = Served(store);
    EXPECT_TRUE(got.StatsKnown);
    EXPECT_EQ(got.CPUSeconds, c.cpu);
    EXPECT_EQ(got.MemoryUsage, c.memory);
    EXPECT_EQ(got.NetInputBytes, c.netInput);
    EXPECT_EQ(got.BlockInput, c.blockInput);
    EXPECT_EQ(got.PIDs, 3);
  }
}

// Each bad reading follows a good one of the same shape, and the 1.5 CPU seconds of the good one
// must still be served. An array cut off before its end and an answer whose Error is set count as
// unreadable too.
TEST_F(StatsStoreTest, AnUnreadableReadingFailsAndChangesNothing) {
  struct Case {
    StatsShape shape;
    std::string reading;
  } cases[] = {
      {StatsShape::Tool, "args stats --format json"},
      {StatsShape::Tool, "{}"},
      {StatsShape::Tool, "[\n {\n  \"id\": \"26575a7c7f1d\",\n"},
      {StatsShape::Rest, ""},
      {StatsShape::Rest, "[]"},
      {StatsShape::Rest, R"({"Stats":5})"},
      {StatsShape::Rest, R"({"Error":"no such container","Stats":[]})"},
  };
  for (const auto& c : cases) {
    StatsStore store(c.shape, std::chrono::seconds(5), clock);
    // Both good readings amount to 1.5 CPU seconds, so one expected value does for either shape.
    ASSERT_TRUE(store.Take(parser, c.shape == StatsShape::Tool ? kToolReading : RestReading(1'500'000'000, 1, 2)));
    EXPECT_FALSE(store.Take(parser, c.reading)) << c.reading;
    auto got = Served(store);
    EXPECT_TRUE(got.StatsKnown) << c.reading;
    EXPECT_EQ(got.CPUSeconds, 1.5) << c.reading;
  }
}

TEST_F(StatsStoreTest, StatisticsOlderThanThreeIntervalsAreNotServed) {
  StatsStore store(StatsShape::Rest, std::chrono::seconds(5), clock);
  ASSERT_TRUE(store.Take(parser, RestReading(1'500'000'000, 745472, 612)));
  // Three intervals of 5 seconds make 15. A reading exactly that old is still served, and one
  // nanosecond more makes it stale.
  clock->Advance(std::chrono::seconds(15));
  EXPECT_TRUE(Served(store).StatsKnown);
  clock->Advance(std::chrono::nanoseconds(1));
  auto stale = Served(store);
  EXPECT_FALSE(stale.StatsKnown);
  // The old value must be gone as well, not just marked as unknown.
  EXPECT_EQ(stale.CPUSeconds, 0);
  // A new reading brings the container back without anything being reset.
  ASSERT_TRUE(store.Take(parser, RestReading(2'000'000'000, 745472, 612)));
  auto fresh = Served(store);
  EXPECT_TRUE(fresh.StatsKnown);
  EXPECT_EQ(fresh.CPUSeconds, 2);
}

// CPU time falls from 9 to 7 seconds but is served as 9, while network input rises from 700 to 900
// and is served as 900. The highest value is thus held for each counter by itself, and only as
// long as the start time stays the same.
TEST_F(StatsStoreTest, CountersNeverGoBackWithinOneStart) {
  StatsStore store(StatsShape::Rest, std::chrono::seconds(5), clock);
  ASSERT_TRUE(store.Take(parser, RestReading(9'000'000'000, 800000, 700)));
  EXPECT_EQ(Served(store).CPUSeconds, 9);
  ASSERT_TRUE(store.Take(parser, RestReading(7'000'000'000, 600000, 900)));
  auto lower = Served(store);
  EXPECT_EQ(lower.CPUSeconds, 9);
  EXPECT_EQ(lower.NetInputBytes, 900);
  EXPECT_EQ(lower.MemoryUsage, 600000) << "a gauge follows the reading";
  // Started again: its counters begin anew.
  EXPECT_EQ(Served(store, 200).CPUSeconds, 7);
}

TEST_F(StatsStoreTest, WhatIsKeptForAContainerGoesWhenItIsNoLongerListed) {
  StatsStore store(StatsShape::Tool, std::chrono::seconds(5), clock);
  ASSERT_TRUE(store.Take(parser, kToolReading));
  EXPECT_TRUE(Served(store).StatsKnown);
  container::Status none;
  // A listing without the container makes the store drop its reading. No new one is taken before
  // the next call, so the container is unknown when it is listed again.
  store.Fill(none);
  EXPECT_FALSE(Served(store).StatsKnown);
}

// How one call of Follow ended, and the readings it handed on, in order.
struct Followed {
  errors::Result<> result;
  std::vector<std::string> readings;
};

// Returns when the feed ends or fails by itself, as the default stop token can't be stopped. The
// readings are copied out of the views.
Followed Follow(StatsFeed& feed) {
  Followed f;
  f.result = feed.Follow({}, [&](std::string_view r) { f.readings.emplace_back(r); });
  return f;
}

// The tool prints an array over several lines, so the feed has to gather lines up to the closing
// bracket before it hands them on.
TEST(StatsFeedTest, TheToolsArraysAreHandedOnWhole) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string array = "[\n {\n  \"id\": \"26575a7c7f1d\"\n }\n]\n";
  // After the arguments come an array, an empty array, a blank line and the array again. The empty
  // array is a reading of its own and the blank line is dropped. The line of arguments opens no
  // array and is handed on alone.
  auto feed = NewToolStatsFeed(watchtest::FakeTool(dir, "printf '" + array + "[]\\n\\n" + array + "'"),
                               std::chrono::seconds(5), 1024);
  auto f = Follow(*feed);
  EXPECT_TRUE(f.result) << f.result.error().Text();
  EXPECT_THAT(f.readings, ElementsAre("args stats --format json --interval 5 --no-reset", array, "[]\n", array));

  // A failing exit status of the tool becomes the error of Follow.
  auto failing = Follow(*NewToolStatsFeed(watchtest::FakeTool(dir, "exit 125"), std::chrono::seconds(5), 1024));
  ASSERT_FALSE(failing.result);
  EXPECT_EQ(failing.result.error().Text(), "podman stats: exit status 125");

  // The array is opened but not closed, and each of its lines is short. The limit must therefore
  // count the whole reading gathered so far and not single lines.
  auto endless =
      Follow(*NewToolStatsFeed(watchtest::FakeTool(dir, "echo '['; yes ' {},'"), std::chrono::seconds(5), 1024));
  ASSERT_FALSE(endless.result);
  EXPECT_EQ(endless.result.error().Text(), "statistics reading longer than the limit of 1024 bytes");
  EXPECT_EQ(endless.readings.size(), 1u) << "only the arguments line";
}

// The service writes one object per line, so here a newline ends a reading. Chunks of 41 bytes
// split each object several times.
TEST(StatsFeedTest, TheServicesObjectsAreHandedOnLineByLine) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string sock = dir + "/api.sock";
  const std::string one = RestReading(1, 2, 3), two = RestReading(4, 5, 6);
  // Must outlive the server, whose callback writes to it, and so is declared first.
  std::string target;
  testsupport::UnixServer server(sock, [&](const std::string& t) {
    target = t;
    return testsupport::Reply{.bytes = testsupport::ChunkedAnswer(one + "\n" + two + "\n", 41), .close = true};
  });
  auto client = std::make_shared<restclient::Client>(sock, restclient::Options{});
  auto f = Follow(*NewRestStatsFeed(client, std::chrono::seconds(5), 4096));
  EXPECT_TRUE(f.result) << f.result.error().Text();
  EXPECT_THAT(f.readings, ElementsAre(one, two));
  EXPECT_EQ(target, "/v4.0.0/libpod/containers/stats?stream=true&interval=5");

  // The first object is already over 100 bytes, so Follow fails with nothing handed on.
  auto capped = Follow(*NewRestStatsFeed(client, std::chrono::seconds(5), 100));
  ASSERT_FALSE(capped.result);
  EXPECT_EQ(capped.result.error().Text(), "statistics line longer than the limit of 100 bytes");
  EXPECT_THAT(capped.readings, IsEmpty());
}

// A stream the test writes: readings are handed on one by one until End,
// after which the next Follow begins.
class PushedStats final : public StatsFeed {
 public:
  // Blocks until End, which returns a failure, or until a stop, which returns success. A follower
  // can thus tell a lost engine from its own shutdown.
  errors::Result<> Follow(const std::stop_token& stop,
                          const std::function<void(std::string_view)>& onReading) override {
    std::unique_lock lock(mu_);
    // Counted at the start of each call, so that Settle can wait for a certain Follow.
    ++follows_;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, stop, [&] { return !readings_.empty() || ending_; });
      if (stop.stop_requested()) return {};
      // The end goes before the queue, so readings not yet handed on are left for the next Follow.
      if (ending_) {
        ending_ = false;
        return errors::Fail("the engine went away");
      }
      std::string r = std::move(readings_.front());
      readings_.pop_front();
      // Marks the reading as in progress before the mutex is released, since the queue alone would
      // look finished while onReading still runs.
      busy_ = true;
      lock.unlock();
      onReading(r);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  void Push(std::string reading) {
    std::lock_guard lock(mu_);
    readings_.push_back(std::move(reading));
    cv_.notify_all();
  }
  // Doesn't wait, unlike the End of ScriptedFeed. The Settle that follows also waits until the end
  // has been taken up.
  void End() {
    std::lock_guard lock(mu_);
    ending_ = true;
    cv_.notify_all();
  }
  // Waits until the stream was followed at least n times and every reading
  // pushed was handed on.
  void Settle(int n = 1) {
    // n counts the calls of Follow since the feed was made: after the first End, Settle(2) waits
    // for the second. With a smaller n it could return between two streams, before the feed is
    // followed again.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return follows_ >= n && readings_.empty() && !busy_ && !ending_; })) {
      ADD_FAILURE() << "the stream was not followed";
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> readings_;
  bool ending_ = false, busy_ = false;
  int follows_ = 0;
};

TEST(StatsStreamTest, IgnoresUnreadableReadingsAndFollowsAgainWhenTheStreamEnds) {
  testsupport::CapturedLog log;
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto owned = std::make_unique<PushedStats>();
  // Taken before the move below. The stream owns the feed from then on, and the reference is valid
  // as long as the stream lives.
  PushedStats& feed = *owned;
  StatsStream stream(std::move(owned), std::make_shared<StatsStore>(StatsShape::Rest, std::chrono::seconds(5), clock),
                     log.log);
  // A reading cut off in the middle must be skipped without ending the stream, so the good one
  // after it still arrives.
  feed.Push("{\"Sta");
  feed.Push(RestReading(1'500'000'000, 1, 2));
  feed.Settle();
  auto status = Listing();
  stream.Fill(status);
  EXPECT_EQ(status.Containers[0].CPUSeconds, 1.5);

  // The second stream ends without having given a reading, so the two ends count as one outage and
  // are logged once. The reading on the third stream then brings the message that it is back.
  feed.End();
  feed.Settle(2);
  feed.End();
  feed.Settle(3);
  feed.Push(RestReading(2'000'000'000, 1, 2));
  feed.Settle(3);
  // Fills the same status a second time, so the new 2 seconds must replace the 1.5 from before.
  stream.Fill(status);
  EXPECT_EQ(status.Containers[0].CPUSeconds, 2);
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("level=debug msg=\"Ignoring unreadable container statistics\"")));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Container statistics stream ended") != l.npos; }),
            1)
      << "logged once until it flows again";
  EXPECT_THAT(lines, Contains(HasSubstr("error=\"the engine went away\"")));
  EXPECT_THAT(lines, Contains(HasSubstr("Container statistics stream is back")));
}

// The watched engine with its statistics streamed.
TEST(StreamedStatsTest, ScrapesServeTheStreamAndDropStatisticsItStoppedTelling) {
  using watchtest::Model;
  testsupport::CapturedLog log;
  const Loggers logs{log.log, log.log};
  auto model = std::make_shared<Model>();
  model->containers[Model::ID(1)] = {.name = "web", .image = "busybox", .running = true};
  model->containers[Model::ID(2)] = {.name = "db", .image = "busybox", .running = true};
  // A statistics read of the model would give 77 CPU seconds, so the 3, 4 and 5 expected below can
  // come only from the stream.
  model->ticks = 77;
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto ownedStats = std::make_unique<PushedStats>();
  // Both feeds are reached by reference after this, since ownership of them passes to the stream
  // and the engine.
  PushedStats& stats = *ownedStats;
  auto ownedEvents = std::make_unique<watchtest::ScriptedFeed>();
  watchtest::ScriptedFeed& events = *ownedEvents;
  WatchOptions options{.stats = std::make_shared<StatsStream>(
                           std::move(ownedStats),
                           std::make_shared<StatsStore>(StatsShape::Rest, std::chrono::seconds(5), clock), log.log)};
  auto collector = NewPodmanCollector(
      logs, NewWatchedEngine(std::make_shared<SourceEngine>(watchtest::ModelSources(model), true),
                             std::move(ownedEvents), options, log.log));
  // Waits for the event stream, so that the engine is being watched when the first scrape comes.
  events.Settle();
  // Sorts the lines, so that two scrapes can be compared as a whole at the end.
  auto scrape = [&] {
    prometheus::VectorSampleSink sink;
    auto r = collector->CollectWithError({}, sink);
    EXPECT_TRUE(r) << r.error().Text();
    auto lines = testsupport::SampleLines(sink.samples);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Works on its own copy. It removes the CPU, memory, network, block and process families of
  // container 1 and leaves its other lines, which must stay as they were.
  auto withoutID1Stats = [](std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) {
      return l.find(Model::ID(1)) != l.npos &&
             (l.starts_with("podman_container_cpu") || l.starts_with("podman_container_mem") ||
              l.starts_with("podman_container_net") || l.starts_with("podman_container_block") ||
              l.starts_with("podman_container_pids"));
    });
    return lines;
  };
  const std::string cpu1 = "podman_container_cpu_seconds_total{id=\"" + Model::ID(1) + "\",pod_id=\"\",pod_name=\"\"}";
  const std::string cpu2 = "podman_container_cpu_seconds_total{id=\"" + Model::ID(2) + "\",pod_id=\"\",pod_name=\"\"}";

  auto first = scrape();  // lists the containers; nothing streamed yet
  // Unknown statistics are left out of the scrape altogether and not written as 0.
  EXPECT_THAT(first, Not(Contains(HasSubstr("podman_container_cpu_seconds_total"))));
  // Has only some of the keys of a full reading, which is enough for the values checked here.
  auto reading = [](int n, int64_t nanos) {
    return fmt::format(R"({{"ContainerID":"{}","CPUNano":{},"MemUsage":4096,"PIDs":2}})", Model::ID(n), nanos);
  };
  stats.Push(fmt::format(R"({{"Error":null,"Stats":[{},{}]}})", reading(1, 3'000'000'000), reading(2, 4'000'000'000)));
  stats.Settle();
  auto streamed = scrape();
  EXPECT_THAT(streamed, Contains(cpu1 + " 3"));
  EXPECT_THAT(streamed, Contains(cpu2 + " 4"));
  EXPECT_THAT(streamed, Contains("podman_container_mem_usage_bytes{id=\"" + Model::ID(1) +
                                 "\",pod_id=\"\",pod_name=\"\"} 4096"));
  // Only container 2 is told from now on.
  clock->Advance(std::chrono::seconds(10));
  // Told 10 seconds after the first reading, so container 2 gets a new age while container 1 keeps
  // its old one.
  stats.Push(fmt::format(R"({{"Error":null,"Stats":[{}]}})", reading(2, 5'000'000'000)));
  stats.Settle();
  // Now 16 seconds have passed since container 1 was last told, which is over the limit of 15, but
  // only 6 since container 2 was.
  clock->Advance(std::chrono::seconds(6));
  auto later = scrape();
  EXPECT_THAT(later, Not(Contains(HasSubstr(cpu1))));
  EXPECT_THAT(later, Contains(cpu2 + " 5"));
  // What the later scrape should hold: the earlier lines without the statistics of container 1.
  // The CPU line of container 2 is taken out on both sides, as it went from 4 to 5.
  auto kept = withoutID1Stats(streamed);
  std::erase_if(kept, [&](const std::string& l) { return l.find(Model::ID(2)) != l.npos && l.starts_with(cpu2); });
  auto now = later;
  std::erase_if(now, [&](const std::string& l) { return l.starts_with(cpu2); });
  EXPECT_EQ(now, kept) << "the other families are as they were";
  // ModelContainers counts each call of Stats, including those made through Read, so 0 covers both
  // ways of reading.
  EXPECT_EQ(model->statsReads, 0) << "no scrape read statistics itself";
}

}  // namespace
}  // namespace corvath::metrics
