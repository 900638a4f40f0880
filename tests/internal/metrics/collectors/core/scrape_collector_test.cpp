/*
 * Tests the wrapper that runs a collector, passes its samples on and then adds two of its own, the
 * duration and the success of the scrape, along with a log entry on the outcome. FakeCollector
 * plays the wrapped collector with prepared samples and a prepared result, a replaced clock makes
 * the duration predictable, and LogCapture keeps the entries. The order of samples matters
 * throughout: first those of the wrapped collector, then duration, then success. A last test
 * covers the system clock that the wrapper uses by default.
 */
#include "internal/metrics/collectors/core/scrape_collector.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/metrics/collectors/core/collector.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace corvath::metrics::core {
namespace {

using namespace std::chrono_literals;
using prometheus::DescPtr;
using prometheus::MetricSample;
using testsupport::FindField;
using testsupport::LogCapture;

// A wrapped collector that sends what it is told and ends as it is told.
class FakeCollector {
 public:
  // The samples go out before the result is returned, so a case can fail after part of its data
  // was sent. The concurrent test calls this from several threads: calls is atomic for that
  // reason, and the other members have to be set before the threads start.
  errors::Result<> CollectWithError(const ScrapeContext&, prometheus::SampleSink& sink) {
    ++calls;
    for (const auto& s : toSend) sink.Send(s);
    // Calling an empty std::function throws, and most tests set no hook.
    if (onCollect) onCollect();
    return result;
  }
  void Describe(prometheus::DescSink& sink) {
    for (const auto& d : descs) sink.Send(d);
  }
  std::string GetSubsystem() const { return subsystem; }

  std::string subsystem = "podman";
  std::vector<MetricSample> toSend;
  std::vector<DescPtr> descs;
  errors::Result<> result;
  std::function<void()> onCollect;
  std::atomic<int> calls{0};
};

// Every collection takes exactly the span it is given.
class FakeClock : public clock::Clock {
 public:
  // Now gives one fixed moment and Since returns the prepared span whatever the real time is.
  // Since also checks that it was handed the moment Now gave, so the wrapper must take its start
  // from this same clock.
  explicit FakeClock(std::chrono::nanoseconds span) : span_(span) {}
  clock::TimePoint Now() const override { return {std::chrono::system_clock::time_point(1700000000s), std::nullopt}; }
  std::chrono::nanoseconds Since(const clock::TimePoint& t) const override {
    EXPECT_EQ(t.wall, std::chrono::system_clock::time_point(1700000000s)) << "Since not given the start point";
    return span_;
  }

 private:
  std::chrono::nanoseconds span_;
};

// Makes a new descriptor on each call, without labels, so the expected label list of these samples
// is empty.
MetricSample Sample(const std::string& name, double value) {
  MetricSample s;
  s.desc = prometheus::NewDesc("podman_fake_" + name, "fake", {});
  s.value = value;
  return s;
}

// The part of a sample that the tests compare. Values are compared exactly, which works for the
// numbers used here, such as 0.25 s, because binary holds them exactly.
struct Seen {
  std::string name;
  double value;
  std::vector<std::string> labels;
  bool operator==(const Seen&) const = default;
};
// GoogleTest finds this through the namespace of Seen, so it has to stay beside the type; without
// it a failed comparison would print raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.name << "=" << s.value << " {";
  for (const auto& l : s.labels) *os << l << ",";
  *os << "}";
}

// Runs one scrape with a sink of its own, so calls from several threads don't share their results.
std::vector<Seen> Collected(ScrapeCollector& sc) {
  prometheus::VectorSampleSink sink;
  sc.Collect({}, sink);
  std::vector<Seen> out;
  for (const auto& s : sink.samples) out.push_back({s.desc->fqName, s.value, s.labelValues});
  return out;
}

TEST(ScrapeCollectorTest, OutcomesGiveSamplesAndLogEntries) {
  const errors::Error other = errors::Error::New("exit status 125");
  // "No data" still gives success 0 but is logged at debug level instead of as an error. It has to
  // be recognised through both layers of Wrap, yet by what the error is and not by its text: the
  // last row has the same words and is logged as a failure.
  struct Case {
    std::string name;
    std::vector<MetricSample> sent;
    errors::Result<> result;
    double success;
    logger::Level level;
    std::string message;
    std::optional<std::string> errorText;
  } cases[] = {
      {"success without samples", {}, {}, 1, logger::Level::Debug, "collector succeeded", std::nullopt},
      {"success with samples", {Sample("a", 7)}, {}, 1, logger::Level::Debug, "collector succeeded", std::nullopt},
      {"failure after some samples",
       {Sample("a", 1), Sample("b", 2)},
       errors::Fail(errors::Wrap(other, "failed to get container list")),
       0,
       logger::Level::Error,
       "collector scrape failed",
       "failed to get container list: exit status 125"},
      {"no data, direct", {}, errors::Fail(ErrNoData()), 0, logger::Level::Debug, "collector returned no data",
       "collector returned no data"},
      {"no data, wrapped twice",
       {Sample("a", 3)},
       errors::Fail(errors::Wrap(errors::Wrap(ErrNoData(), "pods"), "engine")),
       0,
       logger::Level::Debug,
       "collector returned no data",
       "engine: pods: collector returned no data"},
      {"an error with the same text is not no-data",
       {},
       errors::Fail("collector returned no data"),
       0,
       logger::Level::Error,
       "collector scrape failed",
       "collector returned no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    auto log = cap.MakeLogger();
    auto fake = std::make_shared<FakeCollector>();
    fake->toSend = c.sent;
    fake->result = c.result;
    auto sc = NewScrapeCollector(fake, log);
    // The clock is replaced before the first scrape, so that the duration is exactly 0.25 s.
    sc->Clock = std::make_shared<FakeClock>(250ms);

    // The expected list holds the samples sent before a failure too: they are passed on and not
    // withdrawn, and duration and success follow them whatever the outcome.
    std::vector<Seen> want;
    for (const auto& s : c.sent) want.push_back({s.desc->fqName, s.value, {}});
    want.push_back({"podman_scrape_collector_duration_seconds", 0.25, {"podman"}});
    want.push_back({"podman_scrape_collector_success", c.success, {"podman"}});
    EXPECT_EQ(Collected(*sc), want);
    EXPECT_EQ(fake->calls.load(), 1);

    auto entries = cap.Entries();
    // One scrape writes one entry. The count is asserted because the next line takes the first
    // element.
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.message, c.message);
    auto* subsystem = FindField(e, "subsystem");
    ASSERT_NE(subsystem, nullptr);
    EXPECT_EQ(std::get<std::string>(*subsystem), "podman");
    auto* duration = FindField(e, "duration");
    ASSERT_NE(duration, nullptr);
    // The duration is logged as a number of seconds, not as text, and std::get would throw on any
    // other type, so the type is asserted first.
    ASSERT_TRUE(std::holds_alternative<double>(*duration));
    EXPECT_DOUBLE_EQ(std::get<double>(*duration), 0.25);
    auto* err = FindField(e, "error");
    if (!c.errorText) {
      EXPECT_EQ(err, nullptr);
    } else {
      ASSERT_NE(err, nullptr);
      ASSERT_TRUE(std::holds_alternative<errors::Error>(*err)) << "the error field must hold the error value";
      // The entry has to hold the same error the collector returned, with its wrapping, so that a
      // reader of the entry can still examine its cause.
      EXPECT_EQ(std::get<errors::Error>(*err), c.result.error());
      EXPECT_EQ(std::get<errors::Error>(*err).Text(), *c.errorText);
    }
  }
}

TEST(ScrapeCollectorTest, DurationComesFromTheClock) {
  // The spans show that nothing is rounded to milliseconds on the way: 1 ns must give 1e-9, and
  // 61000000001 ns must give 61.000000001. A span of zero still produces a sample.
  struct Case {
    std::chrono::nanoseconds span;
    double seconds;
  } cases[] = {{1500ms, 1.5}, {0ns, 0}, {1ns, 1e-9}, {std::chrono::nanoseconds(61'000'000'001), 61.000000001}};
  for (const auto& c : cases) {
    LogCapture cap;
    auto log = cap.MakeLogger();
    auto sc = NewScrapeCollector(std::make_shared<FakeCollector>(), log);
    sc->Clock = std::make_shared<FakeClock>(c.span);
    auto got = Collected(*sc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "podman_scrape_collector_duration_seconds");
    EXPECT_DOUBLE_EQ(got[0].value, c.seconds) << c.span.count() << "ns";
  }
}

TEST(ScrapeCollectorTest, DurationSpansTheWrappedCollection) {
  LogCapture cap;
  auto log = cap.MakeLogger();
  auto fake = std::make_shared<FakeCollector>();
  auto sc = NewScrapeCollector(fake, log);
  // Real scrapes are timed on the system clock.
  EXPECT_NE(dynamic_cast<clock::SystemClock*>(sc->Clock.get()), nullptr);

  // Unlike FakeClock, this one moves when told to, which shows at which points the wrapper reads
  // it.
  auto manual = std::make_shared<testsupport::ManualClock>();
  sc->Clock = manual;
  manual->Advance(5s);  // before the scrape began: not part of it
  // Time passes only while the wrapped collector runs. A duration of 0.12 therefore means that the
  // clock was read before the collection and again after it; reading it twice beforehand would
  // give 0.
  fake->onCollect = [&] { manual->Advance(120ms); };
  auto got = Collected(*sc);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].value, 0.12);
}

TEST(ScrapeCollectorTest, DescriptorsAndFamilies) {
  LogCapture cap;
  auto log = cap.MakeLogger();
  auto fake = std::make_shared<FakeCollector>();
  auto d1 = prometheus::NewDesc("podman_container_info", "x", {"id"});
  auto d2 = prometheus::NewDesc("podman_pod_info", "y", {"id"});
  fake->descs = {d1, d2};
  auto sc = NewScrapeCollector(fake, log);

  prometheus::VectorDescSink sink;
  sc->Describe(sink);
  // The wrapped collector's two descriptors come first, in its own order, followed by the
  // wrapper's two.
  ASSERT_EQ(sink.descs.size(), 4u);
  EXPECT_EQ(sink.descs[0], d1);
  EXPECT_EQ(sink.descs[1], d2);
  EXPECT_EQ(sink.descs[2]->fqName, "podman_scrape_collector_duration_seconds");
  EXPECT_EQ(sink.descs[2]->help, "corvath: Duration of a collector scrape.");
  EXPECT_EQ(sink.descs[2]->variableLabels, std::vector<std::string>{"collector"});
  EXPECT_EQ(sink.descs[3]->fqName, "podman_scrape_collector_success");
  EXPECT_EQ(sink.descs[3]->help, "corvath: Whether a collector succeeded.");
  EXPECT_EQ(sink.descs[3]->variableLabels, std::vector<std::string>{"collector"});

  // Samples go out as gauges on exactly these descriptors.
  prometheus::VectorSampleSink samples;
  sc->Collect({}, samples);
  ASSERT_EQ(samples.samples.size(), 2u);
  // The fake has nothing to send here, so samples 0 and 1 are the wrapper's own and are matched
  // with descriptors 2 and 3.
  EXPECT_EQ(samples.samples[0].desc, sink.descs[2]);
  EXPECT_EQ(samples.samples[1].desc, sink.descs[3]);
  for (const auto& s : samples.samples) EXPECT_EQ(s.type, prometheus::ValueType::Gauge);
  EXPECT_EQ(sc->GetSubsystem(), "podman");
}

TEST(ScrapeCollectorTest, LabelFollowsTheWrappedSubsystem) {
  LogCapture cap;
  auto log = cap.MakeLogger();
  auto fake = std::make_shared<FakeCollector>();
  // Set before the wrapper is made, so the test doesn't depend on whether the name is read then or
  // at each scrape.
  fake->subsystem = "container";
  auto sc = NewScrapeCollector(fake, log);
  auto got = Collected(*sc);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].labels, std::vector<std::string>{"container"});
  EXPECT_EQ(got[1].labels, std::vector<std::string>{"container"});
  EXPECT_EQ(sc->GetSubsystem(), "container");
  // The key=value line names the subsystem too.
  EXPECT_THAT(cap.Text(), ::testing::HasSubstr("subsystem=container"));
}

TEST(ScrapeCollectorTest, SubsystemThatIsNotUTF8DropsItsSamplesWithAWarning) {
  LogCapture cap;
  auto log = cap.MakeLogger();
  auto fake = std::make_shared<FakeCollector>();
  // The subsystem becomes the value of the collector label on both of the wrapper's samples, and
  // the byte 0xff makes it invalid UTF-8.
  fake->subsystem = "pod\xff";
  fake->toSend = {Sample("a", 4)};
  auto sc = NewScrapeCollector(fake, log);
  sc->Clock = std::make_shared<FakeClock>(250ms);
  // The wrapped collector's own samples still go out.
  EXPECT_EQ(Collected(*sc), (std::vector<Seen>{{"podman_fake_a", 4, {}}}));

  std::vector<std::string> dropped;
  for (const auto& e : cap.Entries()) {
    // Skips the entry on the outcome of the scrape, which is logged as well and isn't part of this
    // check.
    if (e.message != "dropping sample") continue;
    EXPECT_EQ(e.level, logger::Level::Warning);
    auto* metric = FindField(e, "metric");
    ASSERT_NE(metric, nullptr);
    dropped.push_back(std::get<std::string>(*metric));
    EXPECT_NE(FindField(e, "error"), nullptr);
  }
  // Both samples are reported one by one, in the order in which they would have been sent.
  EXPECT_EQ(dropped, (std::vector<std::string>{"podman_scrape_collector_duration_seconds",
                                               "podman_scrape_collector_success"}));
}

TEST(ScrapeCollectorTest, ConcurrentCollectionsAreIndependent) {
  LogCapture cap;
  auto log = cap.MakeLogger();
  auto fake = std::make_shared<FakeCollector>();
  fake->toSend = {Sample("a", 1)};
  auto sc = NewScrapeCollector(fake, log);
  constexpr int kThreads = 6, kEach = 50;
  // The threads count wrong results here, and the count is checked once after they have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto got = Collected(*sc);
        // Three samples are expected: the fake's own, the duration and the success, whose value at
        // index 2 must be 1. The size is tested first so that the index is valid. The duration
        // isn't checked, as it comes from the real clock.
        if (got.size() != 3 || got[2].value != 1) ++bad;
      }
    });
  }
  // The threads use the locals of this test by reference, so they have to end before the checks
  // and before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // 6 threads with 50 scrapes each must leave 300 entries, one per scrape, with none lost between
  // threads.
  EXPECT_EQ(cap.Entries().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(SystemClockTest, SpansIgnoreChangesOfTheWallClock) {
  clock::SystemClock c;
  auto start = c.Now();
  // The reading is dereferenced further down, so the test can't go on without it.
  ASSERT_TRUE(start.monotonic.has_value());
  // The same moment, but the wall clock was set back an hour since.
  auto shifted = start;
  shifted.wall -= 1h;
  auto span = c.Since(shifted);
  // A span taken from the wall clock would be about an hour here. The limit of 30 s rules that out
  // and still leaves room for a slow machine.
  EXPECT_GE(span, 0ns);
  EXPECT_LT(span, 30s);

  // Two hours gone on the monotonic clock while the wall clock shows none of
  // them: the span is the two hours.
  auto earlier = c.Now();
  *earlier.monotonic -= 2h;
  // The wall time of this start point is the present, so a span taken from it would be close to
  // zero and fail.
  EXPECT_GE(c.Since(earlier), 2h);
  EXPECT_LT(c.Since(earlier), 2h + 30s);

  // Without a monotonic reading, the wall clock is all there is.
  clock::TimePoint wallOnly{std::chrono::system_clock::now() - 2h, std::nullopt};
  // With no monotonic value to subtract, the span has to come from the wall times, which are two
  // hours apart.
  EXPECT_GE(c.Since(wallOnly), 2h);
  EXPECT_LT(c.Since(wallOnly), 2h + 30s);
}

}  // namespace
}  // namespace corvath::metrics::core
