// The service reading several engines: two REST services on unix sockets
// answering captured answers, and the fake engine tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/captured_rest.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace corvath::testsupport {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the real service against three engines and reads its /metrics page over HTTP. The servers
// for a and b live in the test itself, so a test can have one hang or leave it out to see that the
// other engines are unaffected.
class EnginesBinaryTest : public FakeEngineServiceTest {
 protected:
  void SetUp() override {
    FakeEngineServiceTest::SetUp();
    LoadFixtures({"engine/one_container", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                  "system/info"});
  }
  std::string Socket(const std::string& name) const { return dir_ + "/" + name + ".sock"; }
  // Engines a and b on their sockets, and the tool as local.
  void StartThreeEngines(const std::string& mode = "sequential", const std::string& extra = "") {
    Launch(CORVATH_FAKE_PODMAN, extra + "engine:\n  mode: " + mode + "\nengines:\n  - {name: a, socket: \"unix://" + Socket("a") +
                                    "\"}\n  - {name: b, socket: " + Socket("b") + "}\n  - name: local\n");
    ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  }
  // Keeps the sample lines and drops the blank and # lines, so that tests can compare whole
  // samples. Checks on TYPE lines have to look at the body instead.
  std::vector<std::string> Samples(const std::string& body) {
    std::vector<std::string> samples;
    for (auto& line : Lines(body)) {
      if (!line.empty() && line[0] != '#') samples.push_back(line);
    }
    return samples;
  }
  // Spells the line exactly as it is exposed, with collector before engine, since the tests
  // compare it as a whole. Value 1 is a scrape that worked and 0 one that failed.
  static std::string Success(const std::string& engine, int value) {
    return "podman_scrape_collector_success{collector=\"podman\",engine=\"" + engine + "\"} " + std::to_string(value);
  }
};

// The exposition orders labels by name; the engine label's place among the
// descriptors' labels is the labelling's own test.
TEST_F(EnginesBinaryTest, EveryFamilyCarriesTheEngineLabel) {
  UnixServer a(Socket("a"), CapturedRestAnswer), b(Socket("b"), CapturedRestAnswer);
  StartThreeEngines();
  auto res = HttpGet(port_, "/metrics");
  ASSERT_EQ(res.status, 200) << service_->Stderr();
  const auto samples = Samples(res.body);
  // The label must begin right after the brace or a comma, so a longer label name ending in engine
  // does not match. In podman_system_api_version{engine="a",version="4.3.1"} 1 the optional group
  // is empty and the comma follows the value; where engine is the last label, the closing brace
  // does.
  const std::regex engineLabel(R"re(^[a-z_]+\{(.*,)?engine="(a|b|local)"[,}].* \S+$)re");
  for (const auto& s : samples) EXPECT_TRUE(std::regex_match(s, engineLabel)) << s;
  // Compares the entire line, value included.
  const auto has = [&](const std::string& line) {
    return std::find(samples.begin(), samples.end(), line) != samples.end();
  };
  // For samples whose value or other labels are not fixed, such as a duration: the line has to
  // start with prefix and hold part anywhere.
  const auto hasPrefix = [&](const std::string& prefix, const std::string& part) {
    return std::any_of(samples.begin(), samples.end(), [&](const std::string& s) {
      return s.starts_with(prefix) && s.find(part) != std::string::npos;
    });
  };
  // All three engines report the same API version, so without the engine label these samples would
  // be duplicates of each other.
  for (const std::string engine : {"a", "b", "local"}) {
    SCOPED_TRACE(engine);
    EXPECT_TRUE(has(Success(engine, 1))) << service_->Stderr();
    EXPECT_TRUE(hasPrefix("podman_scrape_collector_duration_seconds{collector=\"podman\",engine=\"" + engine + "\"} ", ""));
    EXPECT_TRUE(hasPrefix("podman_container_info{", "engine=\"" + engine + "\""));
    EXPECT_TRUE(has("podman_system_api_version{engine=\"" + engine + "\",version=\"4.3.1\"} 1"));
  }
  // The tool's own fixture and the services' captured answers stay apart.
  EXPECT_TRUE(has("podman_pod_containers{engine=\"a\",id=\"ab637071b650\"} 2"));
  EXPECT_FALSE(has("podman_pod_containers{engine=\"local\",id=\"ab637071b650\"} 2"));
  EXPECT_TRUE(has("podman_pod_containers{engine=\"local\",id=\"shortpod01\"} 1"));
  EXPECT_THAT(res.body, HasSubstr("# TYPE podman_scrape_collector_success gauge\n"));
}

TEST_F(EnginesBinaryTest, AHungServiceFailsAloneWithinTheScrapeTimeOut) {
  UnixServer a(Socket("a"), CapturedRestAnswer);
  // Accepts b's requests and leaves them unanswered, so b's scrape can end only by running out of
  // time.
  UnixServer b(Socket("b"), [](const std::string&) { return Reply{.bytes = {}, .hang = true}; });
  StartThreeEngines("fast");
  // The header carries the scraper's own limit in seconds. The answer must still be a 200 with the
  // samples of a and local, and b's failure shown as a 0.
  auto res = HttpGet(port_, "/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "3"}});
  ASSERT_EQ(res.status, 200) << service_->Stderr();
  const auto samples = Samples(res.body);
  EXPECT_THAT(samples, Contains(Success("a", 1)));
  EXPECT_THAT(samples, Contains(Success("local", 1)));
  EXPECT_THAT(samples, Contains(Success("b", 0)));
  const auto infos = [&](const std::string& engine) {
    return std::count_if(samples.begin(), samples.end(), [&](const std::string& s) {
      // Relies on engine being the first label of this family by name order. The counts above zero
      // for a and local show that the prefix does match, which gives b's zero its meaning.
      return s.starts_with("podman_container_info{engine=\"" + engine + "\"");
    });
  };
  EXPECT_GT(infos("a"), 0);
  EXPECT_GT(infos("local"), 0);
  EXPECT_EQ(infos("b"), 0);
  // The log is written by another process and may reach the test after the HTTP answer, so it is
  // waited for. The next check then reads what has arrived.
  EXPECT_TRUE(service_->WaitForStderr("engine=b")) << service_->Stderr();
  EXPECT_THAT(service_->Stderr(), HasSubstr("scrape time-out of 3s"));
}

TEST_F(EnginesBinaryTest, AGoneSocketFailsAloneAndItsLogLineNamesIt) {
  UnixServer a(Socket("a"), CapturedRestAnswer);
  // No server was made for b, so its socket file does not exist. The service has to start all the
  // same and report the failure at scrape time.
  StartThreeEngines();
  auto res = HttpGet(port_, "/metrics");
  ASSERT_EQ(res.status, 200) << service_->Stderr();
  const auto samples = Samples(res.body);
  EXPECT_THAT(samples, Contains(Success("a", 1)));
  EXPECT_THAT(samples, Contains(Success("local", 1)));
  EXPECT_THAT(samples, Contains(Success("b", 0)));
  // The samples about the scrape itself, such as its success, may carry b. Any other family under
  // that label would be data from an engine that could not be read.
  for (const auto& s : samples) {
    if (s.find("engine=\"b\"") != std::string::npos) {
      EXPECT_THAT(s, StartsWith("podman_scrape_collector_")) << s;
    }
  }
  ASSERT_TRUE(service_->WaitForStderr("collector scrape failed")) << service_->Stderr();
  std::string failed;
  // Gathers every failure line into one string, so that the last check covers all of them: a must
  // not be named in any.
  for (const auto& line : Lines(service_->Stderr())) {
    if (line.find("collector scrape failed") != std::string::npos) failed += line + "\n";
  }
  EXPECT_THAT(failed, HasSubstr("engine=b"));
  EXPECT_THAT(failed, HasSubstr(Socket("b")));
  EXPECT_THAT(failed, Not(HasSubstr("engine=a")));
}

// The exporter's engine work is counted per engine: b's socket is gone, so
// all of its requests failed; the tool's count is what the fake engine logged.
TEST_F(EnginesBinaryTest, EngineWorkIsCountedUnderEachEngine) {
  UnixServer a(Socket("a"), CapturedRestAnswer);
  // The corvath_engine_ families are switched on here through the extra top-level key.
  StartThreeEngines("sequential", "exporter_metrics: true\n");
  auto res = HttpGet(port_, "/metrics");
  ASSERT_EQ(res.status, 200) << service_->Stderr();
  const std::regex work(R"re(corvath_engine_requests_total\{(.*)\} (\S+))re");
  const std::regex labels(R"re(engine="(a|b|local)",kind="\w+",result="(success|error)")re");
  std::map<std::string, double> counted;  // "engine result"
  int served = 0;
  for (const auto& line : Samples(res.body)) {
    // Each corvath_engine_ sample must carry an engine label, but only the request counter goes on
    // to be added up.
    if (!line.starts_with("corvath_engine_")) continue;
    EXPECT_THAT(line, HasSubstr("engine=\"")) << line;
    std::smatch m, l;
    if (!std::regex_match(line, m, work)) continue;
    ++served;
    // The matches in l point into the string that was searched, so the label text is copied into a
    // variable that outlives their use; regex_match does not accept a temporary here.
    const std::string inner = m[1];
    ASSERT_TRUE(std::regex_match(inner, l, labels)) << line;
    // Adds up the kinds, so "a success" holds the successful requests of engine a over all six
    // kinds.
    counted[l[1].str() + " " + l[2].str()] += std::stod(m[2]);
  }
  // 3 engines by 6 kinds by 2 results makes 36 lines. Counters still at zero are exposed too, so a
  // missing line is an error and not a zero.
  EXPECT_EQ(served, 3 * 6 * 2) << res.body;  // every engine's every kind and result, read or not
  EXPECT_GT(counted["a success"], 0) << res.body;
  EXPECT_EQ(counted["b success"], 0) << res.body;
  EXPECT_GT(counted["b error"], 0) << res.body;
  // The fake tool logs one line a call, so successes and errors together must equal the number of
  // lines: no call uncounted and none counted twice.
  EXPECT_EQ(counted["local success"] + counted["local error"], Lines(ReadFile(engineDir_ + "/calls.log")).size())
      << res.body;
}

TEST_F(EnginesBinaryTest, WrongEnginesStopStartUpNamingTheKey) {
  struct Case {
    std::string yaml, named;
  } cases[] = {
      {"engines:\n  - {name: a}\n  - {name: a}\n", "invalid engines[1].name \"a\": the name is used twice"},
      {"engines:\n  - {name: \"a/b\"}\n", "invalid engines[0].name \"a/b\""},
      {"engines:\n  - plain\n", "invalid engines[0] \"plain\""},
      {"engines:\n  - {name: a, colour: red}\n", "invalid engines[0].colour: unknown key"},
      {"engine:\n  socket: /x.sock\nengines:\n  - {name: a}\n", "invalid engine.socket \"/x.sock\""},
  };
  // Each case launches the service anew with one wrong configuration and expects it to exit by
  // itself with status 1. The message counts entries from zero, so the repeated name is reported
  // at engines[1]. The last case shows that engine.socket is refused beside an engines list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Launch(CORVATH_FAKE_PODMAN, c.yaml);
    auto status = service_->Wait(20s);
    // No status means the process was still running after 20 seconds, having accepted the
    // configuration.
    ASSERT_TRUE(status.has_value()) << "a wrong engines key did not stop start-up";
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(service_->Stderr(), HasSubstr(c.named));
  }
}

}  // namespace
}  // namespace corvath::testsupport
