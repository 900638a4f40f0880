/*
 * Feeds hand-made metric samples to the status section and checks the HTML it renders. Reading
 * builds the samples a scrape would yield, Record stores them with a time, and Render turns the
 * stored reading into a page section for a later time. Both times are passed in, so the ages do
 * not depend on the real clock. The last test puts the section into the landing page and checks
 * its size and place there.
 */
#include "internal/server/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/landpage.h"

namespace corvath::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using prometheus::MetricSample;
using prometheus::ValueType;
using Clock = ReadingStatus::Clock;

// What a scrape collects, built up as the collectors would send it; engine,
// when given, is the last label as the engine set adds it.
class Reading {
 public:
  explicit Reading(std::string engine = "") : engine_(std::move(engine)) {}

  // These two samples mark a gather as a scrape. Without them Record keeps the previous reading,
  // as a later test shows.
  Reading& Wrapper(bool ok, double seconds) {
    Add("podman_scrape_collector_duration_seconds", {"collector"}, {"podman"}, seconds);
    Add("podman_scrape_collector_success", {"collector"}, {"podman"}, ok ? 1 : 0);
    return *this;
  }
  // As the expected pages show, state 0 is created, 2 running and 5 exited, and health 1 is
  // unhealthy while 0 and -1 are not. The exit code counts as trouble only in state 5.
  Reading& Container(const std::string& id, const std::string& name, int state, int health, double exitCode) {
    Add("podman_container_info", {"id", "image", "name", "pod_id", "pod_name", "ports"}, {id, "img", name, "", "", ""},
        1);
    Add("podman_container_state", {"id", "pod_id", "pod_name"}, {id, "", ""}, state);
    Add("podman_container_health", {"id", "pod_id", "pod_name"}, {id, "", ""}, health);
    Add("podman_container_exit_code", {"id", "pod_id", "pod_name"}, {id, "", ""}, exitCode);
    return *this;
  }
  // Copies the samples with the engine label they already carry, so two engines can be joined into
  // one gather.
  Reading& Also(const Reading& other) {
    samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
    return *this;
  }
  const std::vector<MetricSample>& Samples() const { return samples_; }

 private:
  // Label names and values are matched by position, so the engine goes to the end of both lists or
  // of neither.
  void Add(const std::string& name, std::vector<std::string> labels, std::vector<std::string> values, double v) {
    if (!engine_.empty()) {
      labels.push_back("engine");
      values.push_back(engine_);
    }
    samples_.push_back(MetricSample{prometheus::NewDesc(name, "help", std::move(labels)), ValueType::Gauge, v,
                                    std::move(values)});
  }
  std::string engine_;
  std::vector<MetricSample> samples_;
};

// A fixed moment, so the age on the page is exactly the offset the test adds.
const Clock::time_point kAt = Clock::time_point{} + std::chrono::hours(500000);

// A null reading skips Record, which leaves the status as it is just after start-up. The default
// offset renders as "7 s ago", and 600 seconds as "10 min ago".
std::string Section(const std::vector<EngineSetting>& engines, const Reading* reading,
                    std::chrono::seconds later = std::chrono::seconds(7)) {
  ReadingStatus status(engines);
  if (reading) status.Record(reading->Samples(), kAt);
  return status.Render(kAt + later);
}

// The engine has no name, matching samples without an engine label; the page then shows it as
// podman.
const std::vector<EngineSetting> kOne = {{"", "fast", "tool /usr/bin/podman"}};

TEST(ReadingStatus, BeforeAnyReadingNamesTheEnginesAndSaysSo) {
  const std::string html = Section({{"a", "sequential", "tool podman"}, {"b", "fast", "socket /run/b.sock"}}, nullptr);
  EXPECT_THAT(html, HasSubstr("no reading yet"));
  EXPECT_THAT(html, HasSubstr("<td>a</td><td>sequential</td><td><code>tool podman</code></td>"));
  EXPECT_THAT(html, HasSubstr("<td>b</td><td>fast</td><td><code>socket /run/b.sock</code></td>"));
  EXPECT_THAT(html, Not(HasSubstr("Containers by state")));
  EXPECT_THAT(html, HasSubstr("/usr/share/doc/corvath/README.md"));
}

TEST(ReadingStatus, ShowsTheLastReadingOfEachEngine) {
  struct Case {
    const char* name;
    std::vector<EngineSetting> engines;
    Reading reading;
    std::chrono::seconds later;
    std::vector<std::string> present, absent;
  };
  Reading two("a");
  two.Wrapper(true, 0.25).Container("c1", "web", 2, -1, 0).Container("c2", "db", 2, 0, 0);
  // Container c1 runs in engine a and has exited in b. Keyed by ID alone, one would overwrite the
  // other; counted per engine, a has 2 running and b has 1 exited. The temporary for b lives until
  // the statement ends, and Also has copied its samples by then.
  two.Also(Reading("b").Wrapper(false, 3).Container("c1", "web", 5, -1, 0));
  // The engine table joins the configured engines with those found in the reading. One that
  // appears only in the reading is shown as discovered, and one that appears only in the settings
  // as not read. A state that no container is in gets no row, hence no "paused" in the first case.
  const std::vector<Case> cases = {
      {"one engine, every state counted",
       kOne,
       Reading()
           .Wrapper(true, 1.5)
           .Container("c1", "web", 2, 0, 0)
           .Container("c2", "db", 2, -1, 0)
           .Container("c3", "job", 5, -1, 0)
           .Container("c4", "new", 0, -1, 0),
       std::chrono::seconds(7),
       {"<td>podman</td><td>fast</td>", "<span class=\"ok\">succeeded</span></td><td>1.500 s</td><td>7 s ago</td>",
        "<tr><td>running</td><td>2</td></tr>", "<tr><td>exited</td><td>1</td></tr>",
        "<tr><td>created</td><td>1</td></tr>", "none unhealthy or exited with a non-zero code"},
       {"no reading yet", "<ul class=\"trouble\">", "paused"}},
      {"an old reading says how old",
       kOne,
       Reading().Wrapper(true, 0.1),
       std::chrono::seconds(600),
       {"10 min ago", "no containers"},
       {"7 s ago"}},
      {"two engines, the same ID in both, counted apart",
       {{"a", "sequential", "tool podman"}, {"b", "fast", "socket /run/b.sock"}},
       two,
       std::chrono::seconds(7),
       {"<tr><th>State</th><th>a</th><th>b</th></tr>", "<tr><td>running</td><td>2</td><td>0</td></tr>",
        "<tr><td>exited</td><td>0</td><td>1</td></tr>", "<td>b</td><td>fast</td><td><code>socket /run/b.sock</code></td><td><span class=\"failed\">failed</span></td><td>3.000 s</td>"},
       {}},
      {"an engine found by discovery is shown too",
       {{"a", "sequential", "tool podman"}},
       Reading("a").Wrapper(true, 0.2).Also(Reading("alice").Wrapper(true, 0.3)),
       std::chrono::seconds(7),
       {"<td>alice</td><td>discovered</td>", "0.300 s"},
       {}},
      {"a listed engine the reading lacks",
       {{"a", "sequential", "tool podman"}, {"gone", "fast", "socket /x"}},
       Reading("a").Wrapper(true, 0.2),
       std::chrono::seconds(7),
       {"<td>gone</td><td>fast</td><td><code>socket /x</code></td><td>not read</td>"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = Section(c.engines, &c.reading, c.later);
    for (const auto& want : c.present) EXPECT_THAT(html, HasSubstr(want));
    for (const auto& unwanted : c.absent) EXPECT_THAT(html, Not(HasSubstr(unwanted)));
  }
}

TEST(ReadingStatus, NamesTroubledContainersUpToALimitAndCountsTheRest) {
  Reading r;
  r.Wrapper(true, 0.5);
  r.Container("aaaa", "healthy-exit", 5, 0, 0);         // exited cleanly: fine
  r.Container("bbbb", "running-137", 2, -1, 137);       // ran again after a failure: fine
  r.Container("cccc", "sick", 2, 1, 0);                 // unhealthy
  r.Container("dddd", "<b>bad</b>", 5, 1, 2);           // both, and its name is not markup
  // Thirty exited jobs with code 1, which together with sick and the one with markup in its name
  // make 32. The three-digit suffixes all have the same length, so text order is also number
  // order.
  for (int i = 0; i < 30; ++i) r.Container("id" + std::to_string(100 + i), "z" + std::to_string(100 + i), 5, -1, 1);
  const std::string html = Section(kOne, &r);

  EXPECT_THAT(html, HasSubstr("<li><strong>sick</strong> <code>cccc</code>: unhealthy</li>"));
  EXPECT_THAT(html, HasSubstr("<li><strong>&lt;b&gt;bad&lt;/b&gt;</strong> <code>dddd</code>: unhealthy, exited with code 2</li>"));
  EXPECT_THAT(html, Not(HasSubstr("<b>bad")));
  EXPECT_THAT(html, Not(HasSubstr("healthy-exit")));
  EXPECT_THAT(html, Not(HasSubstr("running-137")));
  // 32 in trouble, in name order: the first 20 named, 12 counted.
  EXPECT_THAT(html, HasSubstr("z117</strong>"));
  // "<" sorts before the letters, so the two named above come first and z100 to z117 fill the
  // other 18 places. z118 to z129 are the 12 that are only counted.
  EXPECT_THAT(html, Not(HasSubstr("z118</strong>")));
  EXPECT_THAT(html, HasSubstr("<li class=\"more\">and 12 more</li>"));
  std::size_t items = 0;
  // Matches the bare tag only, so the closing entry with its class attribute is not counted.
  for (auto at = html.find("<li>"); at != std::string::npos; at = html.find("<li>", at + 1)) ++items;
  EXPECT_EQ(items, ReadingStatus::kTroubleShown);
}

TEST(ReadingStatus, AGatherWithoutTheScrapeWrapperKeepsTheLastReading) {
  ReadingStatus status(kOne);
  Reading first;
  first.Wrapper(true, 0.5).Container("c1", "web", 2, 0, 0);
  status.Record(first.Samples(), kAt);
  // Has a container but no wrapper samples, as when something other than a scrape gathers. Had it
  // replaced the reading, the running count would be gone and "other" would be listed as
  // unhealthy.
  status.Record(Reading().Container("c9", "other", 5, 1, 9).Samples(), kAt);
  const std::string html = status.Render(kAt);
  EXPECT_THAT(html, HasSubstr("<tr><td>running</td><td>1</td></tr>"));
  EXPECT_THAT(html, Not(HasSubstr("other")));
}

// The page stays light however many containers there are: the trouble list
// is bounded and the states are counts.
TEST(ReadingStatus, TheWholePageAtAThousandTroubledContainersStaysSmall) {
  Reading r;
  r.Wrapper(false, 12);
  // The remainders mix the cases: i = 5 has exited with code 1, and i = 3 is unhealthy. The number
  // at the end of each ID keeps them distinct, although the letters repeat after 26.
  for (int i = 0; i < 1000; ++i) {
    r.Container(std::string(12, 'a' + i % 26) + std::to_string(i), "container-with-a-long-name-" + std::to_string(i),
                i % 8, i % 3 == 0 ? 1 : 0, i % 2);
  }
  auto status = std::make_shared<ReadingStatus>(kOne);
  status->Record(r.Samples(), kAt);
  auto page = NewLandingPage("", "corvath", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  ASSERT_TRUE(page.has_value());
  // WithStatus is called on a moved page, so page must not be used afterwards. The status is held
  // by shared pointer and was filled before the handler was built.
  const LandingPageHandler handler = std::move(*page).WithStatus(status);
  httpserver::Request req;
  req.method = "GET";
  req.path = req.target = "/";
  httpserver::Response res;
  handler.ServeHTTP(res, req);
  EXPECT_LT(res.body.size(), 100u * 1000);
  EXPECT_THAT(res.body, HasSubstr("more</li>"));
  EXPECT_THAT(res.body, Not(HasSubstr("<script")));
  // The documented page around the section is unchanged: the version last.
  const auto section = res.body.find("<section class=\"status\">");
  const auto version = res.body.find("<p class=\"version\">Version: 1.0.0</p>");
  ASSERT_NE(section, std::string::npos);
  ASSERT_NE(version, std::string::npos);
  EXPECT_LT(res.body.find("<a href=\"/healthz\">Health Check</a>"), section);
  EXPECT_LT(section, version);
  // No paragraph may open after the version, so the section cannot have pushed anything below it.
  EXPECT_EQ(res.body.find("<p", version + 1), std::string::npos);
}

}  // namespace
}  // namespace corvath::server
