// The engine collectors as a scrape of the running service sees them: the
// whole exposition, the engine missing, an inconsistent gather, and the
// start-up check of the fixed configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service_fixture.h"

namespace corvath::testsupport {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Blank lines and lines opening with '#' (HELP and TYPE) are dropped; the rest keep the order of
// the exposition, so callers may index into the result. The emptiness test comes first because an
// empty line has no first character to compare.
std::vector<std::string> SampleLinesOf(const std::string& body) {
  std::vector<std::string> samples;
  for (auto& line : Lines(body)) {
    if (!line.empty() && line[0] != '#') samples.push_back(line);
  }
  return samples;
}

// Cases load their fixtures before starting the service, so that the fake engine has its answers
// when the first scrape asks. Start is for runs expected to come up; a case that expects start-up
// to fail calls Launch itself.
class EngineScrapeTest : public FakeEngineServiceTest {
 protected:
  void LoadWholeEngine() {
    LoadFixtures({"engine/one_container", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                  "system/info"});
  }
  // extra is configuration YAML handed on to Launch, such as "engine:\n  mode: fast\n". A failed
  // ASSERT in here returns from Start alone, not from the test that called it.
  void Start(const std::string& podmanPath = CORVATH_FAKE_PODMAN, const std::string& extra = "") {
    Launch(podmanPath, extra);
    ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  }
};

TEST_F(EngineScrapeTest, ExposesEveryKindOfEngineObject) {
  LoadWholeEngine();
  Start();
  auto response = HttpGet(port_, "/metrics");
  ASSERT_EQ(response.status, 200) << response.body;
  auto samples = SampleLinesOf(response.body);

  // The engine group is the fallback branch below, so a family that is not in the expected list
  // lands there and breaks the exact comparison. The scrape pair is kept apart because its
  // duration differs from run to run.
  std::vector<std::string> engineSamples;
  std::vector<std::string> containerSamples;
  std::vector<std::string> scrapeSamples;
  for (const auto& s : samples) {
    if (s.starts_with("podman_container_")) {
      containerSamples.push_back(s);
    } else if (s.starts_with("podman_scrape_")) {
      scrapeSamples.push_back(s);
    } else {
      engineSamples.push_back(s);
    }
  }
  // Kept in byte order, as std::sort leaves the scraped samples, so a new entry must go in at its
  // sorted place: among the podman_image_size lines, id 3b41 comes before 9c6f and dangling0001
  // last. Pod IDs are cut to 12 characters: the pod inspected further down as 8f3c1a2b4d5e6f70...
  // appears here as 8f3c1a2b4d5e, while shortpod01, with 10, stays whole.
  std::vector<std::string> want = {
      R"(podman_image_created_seconds{id="3b418d7b466a",repository="localhost",tag="5000/team/app:v1"} 1.7092836e+09)",
      R"(podman_image_created_seconds{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest"} 1.7e+09)",
      R"(podman_image_created_seconds{id="dangling0001",repository="",tag=""} 0)",
      R"(podman_image_info{digest="sha256:1111111111111111111111111111111111111111111111111111111111111111",id="3b418d7b466a",parent_id="9c6f07244728",repository="localhost",tag="5000/team/app:v1"} 1)",
      R"(podman_image_info{digest="sha256:2222222222222222222222222222222222222222222222222222222222222222",id="dangling0001",parent_id="",repository="",tag=""} 1)",
      R"(podman_image_info{digest="sha256:e7d88de73db3d3fd9b2d63aa7f447a10fd0220b7cbf39803c803f2af9ba256b3",id="9c6f07244728",parent_id="",repository="docker.io/library/alpine",tag="latest"} 1)",
      R"(podman_image_size{id="3b418d7b466a",repository="localhost",tag="5000/team/app:v1"} 1.2e+07)",
      R"(podman_image_size{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest"} 7.654321e+06)",
      R"(podman_image_size{id="dangling0001",repository="",tag=""} 512)",
      R"(podman_network_info{driver="bridge",id="2f259bab93aa",interface="podman0",labels="",name="podman"} 1)",
      R"(podman_network_info{driver="bridge",id="c0ffee000000",interface="podman1",labels="",name="backend"} 1)",
      R"(podman_pod_containers{id="8f3c1a2b4d5e"} 2)",
      R"(podman_pod_containers{id="shortpod01"} 1)",
      R"(podman_pod_created_seconds{id="8f3c1a2b4d5e"} 1.7092836e+09)",
      R"(podman_pod_created_seconds{id="shortpod01"} 1.7120466e+09)",
      R"(podman_pod_info{id="8f3c1a2b4d5e",infra_id="5b1e0c3f7a9d",name="web"} 1)",
      R"(podman_pod_info{id="shortpod01",infra_id="9d8c7b6a5f4e",name="batch"} 1)",
      R"(podman_pod_state{id="8f3c1a2b4d5e"} 4)",
      R"(podman_pod_state{id="shortpod01"} 2)",
      R"(podman_system_api_version{version="4.3.1"} 1)",
      R"(podman_system_buildah_version{version="1.28.2"} 1)",
      R"(podman_system_conmon_version{version="2.1.6"} 1)",
      R"(podman_system_runtime_version{version="runc version 1.1.5+ds1"} 1)",
      R"(podman_volume_created_seconds{name="cache"} 0)",
      R"(podman_volume_created_seconds{name="data1"} 1.71455163e+09)",
      R"(podman_volume_info{driver="local",mount_point="",name="cache"} 1)",
      R"(podman_volume_info{driver="local",mount_point="/var/lib/containers/storage/volumes/data1/_data",name="data1"} 1)",
  };
  std::sort(engineSamples.begin(), engineSamples.end());
  EXPECT_EQ(engineSamples, want);
  // The id pattern has no closing quote, so it matches whether the label holds 12 characters or
  // the whole ID, and the remaining labels are left open.
  EXPECT_THAT(containerSamples, Contains(::testing::AllOf(StartsWith("podman_container_info{"),
                                                          HasSubstr(R"(id="c0c0c0c0c0c0)"), HasSubstr(R"(name="web-app")"))));
  // Fatal on a wrong count, since the next checks index into the vector. Nothing sorts this group,
  // so the order is pinned too: duration first, success second.
  ASSERT_EQ(scrapeSamples.size(), 2u);
  EXPECT_THAT(scrapeSamples[0], MatchesRegex(R"(podman_scrape_collector_duration_seconds\{collector="podman"\} [0-9.e+-]+)"));
  EXPECT_EQ(scrapeSamples[1], R"(podman_scrape_collector_success{collector="podman"} 1)");

  auto lines = Lines(response.body);
  // Checked as a subset in any order. The state codes in the first line explain the values above:
  // pod 8f3c1a2b4d5e at 4 is running and shortpod01 at 2 is exited.
  EXPECT_THAT(lines, IsSupersetOf({
                         "# HELP podman_pod_state Pods current state "
                         "(-1=unknown,0=created,1=error,2=exited,3=paused,4=running,5=degraded,6=stopped)",
                         "# TYPE podman_pod_state gauge",
                         "# HELP podman_system_buildah_version Podman system buildahVer version",
                         "# HELP podman_volume_created_seconds Volume creation time in unixtime",
                         "# HELP podman_image_created_seconds Image creation time in seconds since epoch",
                     }));

  // One scrape asks in the documented order, each pod inspected by its whole ID.
  std::vector<std::string> calls = Calls();
  // Cuts off the container commands, which come before the images call. If that call never ran,
  // find returns end, the vector is empty and ElementsAre fails with a readable difference.
  std::vector<std::string> fromImages(std::find(calls.begin(), calls.end(), "images --format json"), calls.end());
  EXPECT_THAT(fromImages,
              ElementsAre("images --format json", "pod ls --format json",
                          "pod inspect 8f3c1a2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8",
                          "pod inspect shortpod01", "network ls --format json", "volume ls --format json",
                          "system info --format json"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "ps -a --format json");
}

TEST_F(EngineScrapeTest, PromtoolAcceptsAFullScrape) {
  LoadWholeEngine();
  Start();
  auto response = HttpGet(port_, "/metrics");
  ASSERT_EQ(response.status, 200);
  std::string file = dir_ + "/scrape.txt";
  WriteFile(file, response.body);
  // The file path is passed as $0 instead of being pasted into the script, so the shell does not
  // interpret characters in it. promtool reads the metrics from standard input, hence the
  // redirection.
  auto check = Process::Start("/bin/sh", {"-c", "promtool check metrics < \"$0\"", file});
  auto status = check->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << check->Stdout() << check->Stderr();
}

// An engine that cannot be run is a failed collection, not a failed request: the answer is still
// 200, no podman_* object family appears, and the success sample drops to 0.
TEST_F(EngineScrapeTest, MissingEngineLeavesOnlyTheWrapperSamples) {
  LoadWholeEngine();
  // The path lies in the test's own directory, where nothing of that name is created, so a podman
  // installed on the machine cannot be picked up by accident.
  Start(dir_ + "/no-such-podman");
  auto response = HttpGet(port_, "/metrics");
  ASSERT_EQ(response.status, 200);
  auto samples = SampleLinesOf(response.body);
  ASSERT_EQ(samples.size(), 2u) << response.body;
  EXPECT_THAT(samples[0], StartsWith(R"(podman_scrape_collector_duration_seconds{collector="podman"} )"));
  EXPECT_EQ(samples[1], R"(podman_scrape_collector_success{collector="podman"} 0)");
  // The collectors' logger reports the failure on standard error, time-stamped.
  EXPECT_TRUE(service_->WaitForStderr("collector scrape failed")) << service_->Stderr();
  EXPECT_THAT(service_->Stderr(), ContainsRegex(R"(time="[^"]+" level=error msg="collector scrape failed")"));
}

TEST_F(EngineScrapeTest, TwoVolumesOfOneNameFailTheGather) {
  LoadWholeEngine();
  LoadFixtures({"engine/duplicate_volumes"});
  Start();
  auto response = HttpGet(port_, "/metrics");
  // Two samples with the same name and labels cannot be exposed together, so the whole gather is
  // refused with a 500 and an error text. That differs from a failing engine command, which still
  // gives 200 with a success sample of 0.
  EXPECT_EQ(response.status, 500);
  EXPECT_THAT(response.body, StartsWith("An error has occurred while serving metrics:"));
}

// Runs the binary with /etc/mireval replaced, for this process only, by a
// private directory holding what the case needs.
TEST_F(EngineScrapeTest, WrongEngineSettingsStopStartUp) {
  // Each case pairs a configuration fragment with the text standard error must contain, which
  // names the key. Some values do not parse ("soon", "plenty"), some parse but are out of range
  // (-5s, -10m), and the stats_interval and lifecycle_counters cases are refused because
  // engine.watch is not on.
  struct Case {
    std::string yaml, named;
  } cases[] = {
      {"engine:\n  mode: turbo\n", "engine.mode \"turbo\""},
      {"engine:\n  info_ttl: -5s\n", "engine.info_ttl \"-5s\""},
      {"engine:\n  info_ttl: soon\n", "engine.info_ttl \"soon\""},
      {"engine:\n  max_output: plenty\n", "engine.max_output \"plenty\""},
      {"engine:\n  socket: podman.sock\n", "engine.socket \"podman.sock\""},
      {"engine:\n  nice: 20\n", "engine.nice \"20\""},
      {"engine:\n  stats_interval: 5s\n", "engine.stats_interval \"5s\": streamed statistics need engine.watch: true"},
      {"engine:\n  disk_usage_interval: -10m\n", "engine.disk_usage_interval \"-10m\": want a duration of 0s or more"},
      {"containers:\n  lifecycle_counters: true\n", "containers.lifecycle_counters: the counters need engine.watch: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Launch rather than Start, because Start asserts that the port opens and here the process has
    // to exit instead.
    Launch(CORVATH_FAKE_PODMAN, c.yaml);
    auto status = service_->Wait(20s);
    // Fatal because the status is dereferenced next; no value means the process was still running
    // after 20 seconds.
    ASSERT_TRUE(status.has_value()) << "a wrong engine setting did not stop start-up";
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(service_->Stderr(), HasSubstr(c.named));
    EXPECT_FALSE(WaitForPort(port_, 100ms));
  }
}

TEST_F(EngineScrapeTest, FastModeAnswersWithinTheAnnouncedScrapeTimeOut) {
  LoadWholeEngine();
  // The .sleep file next to an answer delays that command, here by 60 seconds. With 3 seconds
  // announced in the header, an answer inside the 15 second bound shows that the scrape did not
  // sit the command out, with room for a slow machine.
  WriteFile(engineDir_ + "/images_--format_json.sleep", "60");
  Start(CORVATH_FAKE_PODMAN, "engine:\n  mode: fast\n  info_ttl: 5m\n");
  auto start = std::chrono::steady_clock::now();
  auto res = HttpGet(port_, "/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "3"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(res.status, 200) << service_->Stderr();
  EXPECT_LT(took, 15s) << "the hung command held the answer";
  auto samples = SampleLinesOf(res.body);
  // A kind that was cut off costs the success sample and its own families, while the kinds that
  // had finished are still exposed.
  EXPECT_THAT(samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 0)"));
  EXPECT_THAT(samples, Contains(StartsWith("podman_container_info{")));
  EXPECT_THAT(samples, Not(Contains(StartsWith("podman_image_info{"))));
  EXPECT_TRUE(service_->WaitForStderr("scrape time-out of 3s")) << service_->Stderr();

  // Without the header the scrape waits for the engine as documented; the
  // versions read by the first scrape are reused.
  std::filesystem::remove(engineDir_ + "/images_--format_json.sleep");
  res = HttpGet(port_, "/metrics");
  EXPECT_THAT(SampleLinesOf(res.body), Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
  auto calls = Calls();
  // Two scrapes ran, yet the count is one: the second falls inside the info_ttl of 5m. The count
  // would be 2 if the versions were read again for each scrape.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "system info --format json"), 1);
}

// The lines of the service's log file that name a failed inspection, once
// there are count of them or ten seconds have passed.
std::vector<std::string> InspectionWarnings(const std::string& log, size_t count) {
  std::vector<std::string> found;
  // The sleep sits in the loop's increment, so the first look happens at once and a break skips
  // the wait. When time runs out, the lines found so far are returned and the caller has to check
  // the size.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    // The whole file is read again on each round, so the earlier finds must go first; otherwise
    // one warning seen twice would count as two.
    found.clear();
    // The service may not have created its log yet, which counts as no warnings so far.
    if (std::filesystem::exists(log)) {
      for (auto& line : Lines(ReadFile(log))) {
        if (line.find("Failed to inspect") != std::string::npos) found.push_back(line);
      }
    }
    if (found.size() >= count) break;
  }
  return found;
}

// Inspections the scrape time-out cut are one warning a scrape with their
// count, not a line per container; the scrape still answers.
TEST_F(EngineScrapeTest, InspectionsCutByTheTimeOutAreOneWarningAScrape) {
  LoadFixtures({"container/two", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                "system/info"});
  // Holds the inspections for 60 seconds, far past the 2 seconds announced below, so both
  // containers of the fixture are still uninspected when the scrape is cut.
  WriteFile(engineDir_ + "/inspect.sleep", "60");
  Start(CORVATH_FAKE_PODMAN, "engine:\n  mode: fast\n");
  for (int scrape = 0; scrape < 2; ++scrape) {
    auto res = HttpGet(port_, "/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}});
    ASSERT_EQ(res.status, 200) << service_->Stderr();
  }
  // Two scrapes with two containers each make two lines when warnings are counted per scrape, and
  // would make four with a line per container.
  auto warnings = InspectionWarnings(dir_ + "/exporter.log", 2);
  ASSERT_EQ(warnings.size(), 2u) << ReadFile(dir_ + "/exporter.log");
  for (const auto& line : warnings) EXPECT_THAT(line, HasSubstr(":  Failed to inspect 2 containers"));
}

// Two configuration files are in play: config_, passed with -c, sets the port and log path of the
// run, and corvath.yaml in fixedDir_ stands where the service looks in /etc/mireval.
class FixedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bind mount needs an existing directory as its target. Whatever the machine keeps there is
    // covered inside the child's mount namespace and not changed.
    std::filesystem::create_directories("/etc/mireval");
    dir_ = MakeTempDir();
    fixedDir_ = dir_ + "/mireval";
    std::filesystem::create_directories(fixedDir_);
    port_ = FreePort();
    config_ = dir_ + "/own.yaml";
    WriteFile(config_, "port: " + std::to_string(port_) + "\nlog:\n  log_path: " + dir_ + "/exporter.log\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Process> StartWithFixedDir(const std::vector<std::string>& args) {
    // The shell receives fixedDir_ as $0 and the binary with its arguments as $@. The && keeps the
    // binary from running against the machine's own directory if the mount fails, and exec puts it
    // in the shell's place, so signals and the exit status are the binary's own.
    std::vector<std::string> all = {"-m", "sh", "-c", "mount --bind \"$0\" /etc/mireval && exec \"$@\"", fixedDir_,
                                    CORVATH_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return Process::Start("unshare", all);
  }

  std::string dir_, fixedDir_, config_;
  int port_ = 0;
};

TEST_F(FixedConfigTest, UnreadableOrUndecodableFileStopsStartUp) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file at all
    std::vector<std::string> args;
    std::string errorText;
  } cases[] = {
      {"missing", std::nullopt, {"-c", config_},
       "Error loading config file: open /etc/mireval/corvath.yaml: no such file or directory"},
      {"missing, help only", std::nullopt, {"--help"}, "Error loading config file: open /etc/mireval/corvath.yaml"},
      {"a list", "- port: 8080\n", {"-c", config_}, "Error loading config file: "},
      {"a plain word", "corvath\n", {"-c", config_}, "Error loading config file: "},
      {"syntax error", "port: [8080\n", {"-c", config_}, "Error loading config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so that a case without content really has no file.
    // remove does not fail when there is nothing to delete.
    std::filesystem::remove(fixedDir_ + "/corvath.yaml");
    // Tests whether there is content at all, not whether it is empty: an empty string would still
    // create a file.
    if (c.content) WriteFile(fixedDir_ + "/corvath.yaml", *c.content);
    auto proc = StartWithFixedDir(c.args);
    auto status = proc->Wait(20s);
    ASSERT_TRUE(status.has_value()) << proc->Stderr();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(proc->Stderr(), ContainsRegex(R"(time="[^"]+" level=error msg=")")) << proc->Stderr();
    EXPECT_THAT(proc->Stderr(), HasSubstr(c.errorText));
    // Matters most for the --help case: the file check has to end the run before the usage text is
    // reached.
    EXPECT_THAT(proc->Stdout(), Not(HasSubstr("Usage"))) << "help must not be printed";
  }
}

TEST_F(FixedConfigTest, EmptyOrMappingFilePasses) {
  // The mapping carries a different port and an unknown key on purpose. The service must still
  // listen on port_ from its own file, so the fixed file's values are not taken over and its
  // unknown keys are no error.
  for (std::string content : {std::string(""), std::string("port: 9999\nunknown_key: [1, 2]\n")}) {
    SCOPED_TRACE(content);
    WriteFile(fixedDir_ + "/corvath.yaml", content);
    auto proc = StartWithFixedDir({"-c", config_});
    EXPECT_TRUE(WaitForPort(port_)) << proc->Stderr();
    EXPECT_THAT(proc->Stderr(), Not(HasSubstr("Error loading config file")));
    // Both rounds use the same port_, so the first process must have ended before the second
    // starts. The check asks only that it ends in time, not for a particular exit status.
    proc->Signal(SIGTERM);
    EXPECT_TRUE(proc->Wait(10s).has_value()) << proc->Stderr();
  }
}

}  // namespace
}  // namespace corvath::testsupport
