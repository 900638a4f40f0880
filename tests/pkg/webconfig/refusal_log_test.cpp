// Failed attempts folded into at most one report per source and period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/webconfig/refusal_log.h"

namespace corvath::webconfig {
namespace {

using namespace std::chrono_literals;
using Report = RefusalLog::Report;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<RefusalLog::Clock::time_point>> at =
      std::make_shared<std::atomic<RefusalLog::Clock::time_point>>(RefusalLog::Clock::time_point{} + 1h);
  RefusalLog::Now Now() const {
    return [at = at] { return at->load(); };
  }
  void Advance(RefusalLog::Clock::duration d) const { at->store(at->load() + d); }
};

std::string Text(const std::optional<Report>& r) {
  return r ? r->source + " x" + std::to_string(r->attempts) : "-";
}

TEST(RefusalLog, ReportsTheFirstFailureAtOnceAndTheRestOncePerPeriodWithTheirCount) {
  ManualClock clock;
  RefusalLog log(60s, 1024, clock.Now());
  struct Step {
    std::chrono::seconds after;  // since the step before
    std::string source;
    std::string report;
  };
  const Step steps[] = {
      {0s, "10.0.0.1", "10.0.0.1 x1"},  {1s, "10.0.0.1", "-"},  {1s, "10.0.0.2", "10.0.0.2 x1"},
      {28s, "10.0.0.1", "-"},           {29s, "10.0.0.1", "-"},  // 59 s after its report
      {1s, "10.0.0.1", "10.0.0.1 x4"},  {1s, "10.0.0.1", "-"},  {1s, "10.0.0.2", "10.0.0.2 x1"},
      {120s, "10.0.0.1", "10.0.0.1 x2"},
  };
  for (const auto& step : steps) {
    clock.Advance(step.after);
    EXPECT_EQ(Text(log.Note(step.source)), step.report) << step.source;
  }
}

TEST(RefusalLog, TracksAtMostTheCapAndFoldsTheRestIntoOneEntry) {
  ManualClock clock;
  RefusalLog log(60s, 2, clock.Now());
  EXPECT_EQ(Text(log.Note("a")), "a x1");
  EXPECT_EQ(Text(log.Note("b")), "b x1");
  clock.Advance(10s);
  // Full, and nobody's period is over: new sources share one entry.
  EXPECT_EQ(Text(log.Note("c")), "other x1");
  EXPECT_EQ(Text(log.Note("d")), "-");
  EXPECT_EQ(Text(log.Note("a")), "-");
  EXPECT_EQ(log.TrackedSources(), 2u);
  for (int i = 0; i < 5000; ++i) (void)log.Note("z" + std::to_string(i));
  EXPECT_EQ(log.TrackedSources(), 2u);

  // Once a and b are due, they make room; what a never reported moves to
  // the shared entry rather than being lost.
  clock.Advance(50s);
  EXPECT_EQ(Text(log.Note("e")), "e x1");
  EXPECT_EQ(log.TrackedSources(), 1u);
  EXPECT_EQ(Text(log.Note("f")), "f x1");
  clock.Advance(10s);  // the shared entry's period is over
  EXPECT_EQ(Text(log.Note("g")), "other x5003");  // d, a, z0..z4999 and g
}

TEST(RefusalLog, CountsEveryFailureOnceUnderConcurrentUse) {
  ManualClock clock;
  RefusalLog log(60s, 1024, clock.Now());
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<std::uint64_t> reported{0};
  std::atomic<int> reports{0};
  auto note = [&](const std::string& source) {
    if (auto r = log.Note(source)) {
      reported += r->attempts;
      ++reports;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) note("10.0.0." + std::to_string((t + i) % 4));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reports.load(), 4);  // one per source within the period
  clock.Advance(60s);
  for (int s = 0; s < 4; ++s) note("10.0.0." + std::to_string(s));
  EXPECT_EQ(reports.load(), 8);
  EXPECT_EQ(reported.load(), std::uint64_t{kThreads * kEach + 4});
}

}  // namespace
}  // namespace corvath::webconfig
