// Reuse of the engine versions (engine.info_ttl), timed by a clock the test
// moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/collectors/system/system.h"
#include "support/manual_clock.h"

namespace corvath::metrics::system {
namespace {

using namespace std::chrono_literals;

using testsupport::ManualClock;

// Answers with the version "v<n>" on the n-th question, or fails while told to.
class CountingSource : public Source {
 public:
  errors::Result<Status> Read(const core::ScrapeContext&) const override {
    ++asked;
    if (failing) return errors::Fail("exit status 125");
    Status s;
    s.APIVersion = "v" + std::to_string(asked);
    return s;
  }
  mutable int asked = 0;
  bool failing = false;
};

struct Fixture {
  std::shared_ptr<CountingSource> engine = std::make_shared<CountingSource>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::string Ask(const ReusingSource& source) const {
    auto r = source.Read(core::ScrapeContext{});
    return r ? r->APIVersion : "error: " + r.error().Text();
  }
};

TEST(ReusingSourceTest, ReusesAGoodReadingUntilItExpires) {
  Fixture f;
  ReusingSource source(f.engine, 5min, f.clock);
  EXPECT_EQ(f.Ask(source), "v1");
  f.clock->Advance(4min + 59s);
  EXPECT_EQ(f.Ask(source), "v1");
  EXPECT_EQ(f.engine->asked, 1);
  f.clock->Advance(1s);  // exactly the time to live: expired
  EXPECT_EQ(f.Ask(source), "v2");
  f.clock->Advance(1min);
  EXPECT_EQ(f.Ask(source), "v2");
  EXPECT_EQ(f.engine->asked, 2);
}

TEST(ReusingSourceTest, NeverKeepsOrReusesAFailure) {
  Fixture f;
  ReusingSource source(f.engine, 5min, f.clock);
  f.engine->failing = true;
  EXPECT_EQ(f.Ask(source), "error: exit status 125");
  EXPECT_EQ(f.Ask(source), "error: exit status 125");
  EXPECT_EQ(f.engine->asked, 2) << "a failure must be asked again on the next scrape";
  f.engine->failing = false;
  EXPECT_EQ(f.Ask(source), "v3");

  // An expired reading whose renewal fails is not served instead.
  f.clock->Advance(5min);
  f.engine->failing = true;
  EXPECT_EQ(f.Ask(source), "error: exit status 125");
  f.engine->failing = false;
  EXPECT_EQ(f.Ask(source), "v5");
}

TEST(ReusingSourceTest, ZeroTimeToLiveAsksEveryTime) {
  Fixture f;
  ReusingSource source(f.engine, 0s, f.clock);
  EXPECT_EQ(f.Ask(source), "v1");
  EXPECT_EQ(f.Ask(source), "v2");
  EXPECT_EQ(f.engine->asked, 2);
}

}  // namespace
}  // namespace corvath::metrics::system
