#include "internal/selfmetrics/engine_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/registry.h"

namespace corvath::selfmetrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Uses a new registry for each call, so the text holds the families of this one object. The
// EXPECTs do not stop the function: a failed gather is reported and gives an empty string, on
// which the callers' substring checks then fail as well.
std::string Text(const std::shared_ptr<EngineWork>& work) {
  prometheus::GatherRegistry reg;
  EXPECT_TRUE(reg.Register(work));
  auto families = reg.Gather();
  EXPECT_TRUE(families) << families.error().Text();
  return families ? prometheus::EncodeText(*families) : "";
}

std::shared_ptr<EngineWork> NewWork() {
  return std::make_shared<EngineWork>(std::vector<std::string>{"container", "pod", "image", "network", "volume", "system"});
}

TEST(EngineWork, EveryKindReadsZeroBeforeAnyObservation) {
  const std::string text = Text(NewWork());
  for (const char* kind : {"container", "image", "network", "pod", "system", "volume"}) {
    const std::string k = kind;
    for (const char* result : {"error", "success"}) {
      EXPECT_THAT(text, HasSubstr("corvath_engine_requests_total{kind=\"" + k + "\",result=\"" + result + "\"} 0\n"));
    }
    EXPECT_THAT(text, HasSubstr("corvath_engine_request_duration_seconds_bucket{kind=\"" + k + "\",le=\"0.005\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("corvath_engine_request_duration_seconds_bucket{kind=\"" + k + "\",le=\"10\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("corvath_engine_request_duration_seconds_count{kind=\"" + k + "\"} 0\n"));
  }
  EXPECT_THAT(text, HasSubstr("# TYPE corvath_engine_requests_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE corvath_engine_request_duration_seconds histogram\n"));
}

// A bound belongs to its own bucket; beyond the last one only +Inf counts.
TEST(EngineWork, ObservationsLandInTheirBucketsAndCounters) {
  auto work = NewWork();
  work->Observe("pod", true, 0.25);
  work->Observe("pod", true, 0.375);
  work->Observe("pod", false, 10);
  work->Observe("pod", false, 11.5);
  work->Observe("volume", true, 0.005);
  const std::string text = Text(work);
  const std::string pod = "corvath_engine_request_duration_seconds_bucket{kind=\"pod\",le=";
  const struct {
    const char* le;
    int count;
  } buckets[] = {{"0.005", 0}, {"0.1", 0}, {"0.25", 1}, {"0.5", 2}, {"5", 2}, {"10", 3}, {"+Inf", 4}};
  for (const auto& b : buckets) {
    EXPECT_THAT(text, HasSubstr(pod + "\"" + b.le + "\"} " + std::to_string(b.count) + "\n")) << b.le;
  }
  EXPECT_THAT(text, HasSubstr("corvath_engine_request_duration_seconds_sum{kind=\"pod\"} 22.125\n"));
  EXPECT_THAT(text, HasSubstr("corvath_engine_request_duration_seconds_count{kind=\"pod\"} 4\n"));
  EXPECT_THAT(text, HasSubstr("corvath_engine_requests_total{kind=\"pod\",result=\"success\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("corvath_engine_requests_total{kind=\"pod\",result=\"error\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("corvath_engine_request_duration_seconds_bucket{kind=\"volume\",le=\"0.005\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("corvath_engine_requests_total{kind=\"container\",result=\"success\"} 0\n"));
}

// Read by several engines, each engine's work is told apart by an engine
// label after the family's own, every kind reading from zero; nothing is
// served without the label.
TEST(EngineWork, ObservationsNamingAnEngineAreCountedUnderIt) {
  auto work = NewWork();
  work->Observe("a/pod", true, 0.25);
  work->Observe("a/pod", false, 1);
  work->Observe("b/pod", true, 0.01);
  work->Observe("b/nothing", true, 0.01);  // not a kind
  const std::string text = Text(work);
  for (const char* line : {
           "corvath_engine_requests_total{engine=\"a\",kind=\"pod\",result=\"success\"} 1\n",
           "corvath_engine_requests_total{engine=\"a\",kind=\"pod\",result=\"error\"} 1\n",
           "corvath_engine_requests_total{engine=\"b\",kind=\"pod\",result=\"success\"} 1\n",
           "corvath_engine_requests_total{engine=\"b\",kind=\"pod\",result=\"error\"} 0\n",
           "corvath_engine_requests_total{engine=\"b\",kind=\"volume\",result=\"success\"} 0\n",
           "corvath_engine_request_duration_seconds_bucket{engine=\"a\",kind=\"pod\",le=\"0.25\"} 1\n",
           "corvath_engine_request_duration_seconds_sum{engine=\"a\",kind=\"pod\"} 1.25\n",
           "corvath_engine_request_duration_seconds_count{engine=\"b\",kind=\"pod\"} 1\n",
           "corvath_engine_request_duration_seconds_count{engine=\"a\",kind=\"system\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("{kind=")));
  EXPECT_THAT(text, Not(HasSubstr("engine=\"b/")));
  EXPECT_THAT(text, Not(HasSubstr("nothing")));
}

// Scrapes taken while threads observe see counters and histogram agree, and
// nothing is lost.
TEST(EngineWork, ConcurrentObservationsAreCountedOnceAndScrapesSeeThemWhole) {
  auto work = NewWork();
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&work, t] {
      for (int i = 0; i < kEach; ++i) work->Observe("image", (i + t) % 3 != 0, 0.001 * (i % 50));
    });
  }
  std::thread scraper([&] {
    while (!done) {
      prometheus::VectorSampleSink sink;
      work->Collect({}, sink);
      double requests = 0, observed = 0;
      for (const auto& s : sink.samples) {
        if (s.labelValues[0] != "image") continue;
        if (s.histogram) observed = static_cast<double>(s.histogram->count);
        else requests += s.value;
      }
      ASSERT_EQ(requests, observed);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  prometheus::VectorSampleSink sink;
  work->Collect({}, sink);
  double success = 0, error = 0;
  uint64_t count = 0;
  for (const auto& s : sink.samples) {
    if (s.labelValues[0] != "image") continue;
    if (s.histogram) count = s.histogram->count;
    else (s.labelValues[1] == "success" ? success : error) = s.value;
  }
  EXPECT_EQ(count, uint64_t{kThreads} * kEach);
  EXPECT_EQ(success + error, kThreads * kEach);
  EXPECT_EQ(error, 26667);  // i + t divisible by 3, summed over the threads
}

}  // namespace
}  // namespace corvath::selfmetrics
