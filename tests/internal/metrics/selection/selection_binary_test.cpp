// The collectors and containers keys as a scrape of the running service
// sees them, with the fake engine's calls log as the witness of what ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_rest.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace corvath::testsupport {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::CapturedRestAnswer;

// The first twelve characters differ between the three IDs, so a search for that prefix finds a
// container whether its ID is shown whole or cut to twelve.
const std::string kWeb = "d1d1d1d1d1d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kInfra = "e2e2e2e2e2e2bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kBatch = "f3f3f3f3f3f3cccccccccccccccccccccccccccccccccccccccccccccccccccc";

// The sample lines of the named families, sorted, IDs shown as $WEB,
// $INFRA and $BATCH.
std::vector<std::string> SamplesOf(const std::string& body, const std::set<std::string>& families) {
  // Lines starting with # are skipped, so HELP and TYPE text takes no part in the comparison.
  // Repeated samples are kept, which makes an exact comparison fail when a sample is served twice.
  std::vector<std::string> out;
  for (std::string line : Lines(body)) {
    if (line.empty() || line[0] == '#') continue;
    // The family is the text before the first brace or space: podman_container_info{id="x"} 1 is
    // looked up as podman_container_info. It has to equal a wanted name; a shared prefix is not
    // enough.
    if (!families.contains(line.substr(0, line.find_first_of("{ ")))) continue;
    for (const auto& [id, alias] : {std::pair{kWeb, "$WEB"}, {kInfra, "$INFRA"}, {kBatch, "$BATCH"}}) {
      // Each pass replaces one occurrence and searches again from the start. This ends because no
      // alias contains the ID it stands for. Only whole IDs are replaced, so a shortened one stays
      // as it is and differs from an expected line.
      for (size_t at; (at = line.find(id)) != std::string::npos;) line.replace(at, id.size(), alias);
    }
    out.push_back(line);
  }
  // Sorting has to come after the aliases are in place, because they order differently: by ID the
  // web container comes first, by alias $BATCH does. The expected lines carry aliases when Sorted
  // orders them, so both sides agree.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs the real service against the fake engine. A test either calls Scrape for one answer or
// Launch and then its own requests. The service stays up in service_ after Scrape returns, so a
// test can ask it again, and tests that launch several in a row reset service_ in between. Files
// that make an engine command fail or wait are written to engineDir_ before the launch.
class SelectionBinaryTest : public FakeEngineServiceTest {
 protected:
  void SetUp() override {
    FakeEngineServiceTest::SetUp();
    // The whole engine, its containers replaced by the options fixture.
    LoadFixtures({"engine/one_container", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                  "system/info", "container/options"});
  }

  void Launch(const std::string& extra) {
    // Lines of an earlier launch must not be counted for this one. Removing a file that does not
    // exist is no error, so the first launch needs no special case. The "debug" level below is
    // what lets the [DEBUG] lines be found in the log.
    std::filesystem::remove(dir_ + "/exporter.log");
    FakeEngineServiceTest::Launch(CORVATH_FAKE_PODMAN, extra, "debug");
  }

  // Starts the service with extra configuration and scrapes it once.
  std::string Scrape(const std::string& extra) {
    Launch(extra);
    // The ASSERT macros of GoogleTest need a function that returns void, so failures are only
    // recorded here and the body is returned whatever the status was.
    EXPECT_TRUE(WaitForPort(port_)) << service_->Stderr();
    // The log is cleared only once the port answers, so that Calls() later shows what this scrape
    // ran and not what start-up may have run.
    std::filesystem::remove(engineDir_ + "/calls.log");
    auto response = HttpGet(port_, "/metrics");
    EXPECT_EQ(response.status, 200) << response.body;
    return response.body;
  }
};

// Each entry is put in front of a case's own YAML, so it has to be empty or end in a newline. The
// tests tell the two apart by the first character: *mode is zero for the empty string, which they
// call sequential.
const char* const kModes[] = {"", "engine:\n  mode: fast\n"};

// Serves two purposes: the families to compare when extra_families is on, and the families that
// must be absent when it is not configured.
const std::set<std::string> kExtras = {"podman_container_restarts_total", "podman_container_oom_killed",
                                       "podman_container_cpu_limit_cores",
                                       "podman_container_health_failing_streak"};

TEST_F(SelectionBinaryTest, EachContainerKeyAloneAndTogether) {
  // Labels appear in alphabetical order, so engine labels land between image and name. Each
  // expected info sample is split at that point: the first piece ends with image, the second
  // starts with name, and a case puts label_app="batch", for instance, between them.
  const std::string info = "podman_container_info";
  const std::string webInfo = R"(id="$WEB",image="localhost/web:1.0")";
  const std::string webRest = R"(name="shop-web-1",pod_id="9f9f9f9f9f9f",pod_name="shop",ports="")";
  const std::string infraInfo = R"(id="$INFRA",image="localhost/podman-pause:4.3.1-0")";
  const std::string infraRest = R"(name="9f9f9f9f9f9f-infra",pod_id="9f9f9f9f9f9f",pod_name="shop",ports="")";
  const std::string batchInfo = R"(id="$BATCH",image="localhost/batch:2")";
  const std::string batchRest = R"(name="batch",pod_id="",pod_name="",ports="")";
  struct Case {
    std::string name, yaml;
    // Only samples of these families are compared, and they have to match want exactly. A
    // container that a filter drops is therefore tested by leaving it out of want: excluding
    // .+-infra leaves two info samples instead of three.
    std::set<std::string> families;
    std::vector<std::string> want;
  } cases[] = {
      {"no key", "", {info, "podman_container_state", "podman_container_health"},
       {info + "{" + webInfo + "," + webRest + "} 1", info + "{" + infraInfo + "," + infraRest + "} 1",
        info + "{" + batchInfo + "," + batchRest + "} 1",
        R"(podman_container_state{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 2)",
        R"(podman_container_state{id="$INFRA",pod_id="9f9f9f9f9f9f",pod_name="shop"} 2)",
        R"(podman_container_state{id="$BATCH",pod_id="",pod_name=""} 5)",
        R"(podman_container_health{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_health{id="$INFRA",pod_id="9f9f9f9f9f9f",pod_name="shop"} -1)",
        R"(podman_container_health{id="$BATCH",pod_id="",pod_name=""} 1)"}},
      {"exclude the infra container", "containers:\n  exclude: '.+-infra'\n", {info, "podman_container_pids"},
       {info + "{" + webInfo + "," + webRest + "} 1", info + "{" + batchInfo + "," + batchRest + "} 1",
        R"(podman_container_pids{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 2)",
        R"(podman_container_pids{id="$BATCH",pod_id="",pod_name=""} 0)"}},
      {"include one project", "containers:\n  include: 'shop-.*'\n", {info, "podman_container_exit_code"},
       {info + "{" + webInfo + "," + webRest + "} 1",
        R"(podman_container_exit_code{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)"}},
      {"labels on every family", "containers:\n  labels_on_every_family: [name, image, pod_name]\n",
       {info, "podman_container_exit_code"},
       {info + "{" + webInfo + "," + webRest + "} 1", info + "{" + infraInfo + "," + infraRest + "} 1",
        info + "{" + batchInfo + "," + batchRest + "} 1",
        R"(podman_container_exit_code{id="$WEB",image="localhost/web:1.0",name="shop-web-1",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_exit_code{id="$INFRA",image="localhost/podman-pause:4.3.1-0",name="9f9f9f9f9f9f-infra",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_exit_code{id="$BATCH",image="localhost/batch:2",name="batch",pod_id="",pod_name=""} 137)"}},
      {"listed engine labels", "containers:\n  engine_labels: [com.docker.compose.project, app]\n",
       {info},
       {info + "{" + webInfo + R"(,label_app="",label_com_docker_compose_project="shop",)" + webRest + "} 1",
        info + "{" + infraInfo + R"(,label_app="",label_com_docker_compose_project="",)" + infraRest + "} 1",
        info + "{" + batchInfo + R"(,label_app="batch",label_com_docker_compose_project="",)" + batchRest + "} 1"}},
      {"every engine label", "containers:\n  engine_labels: ['*']\n", {info},
       {info + "{" + webInfo +
            R"(,label_com_docker_compose_project="shop",label_com_docker_compose_service="web",label_io_podman_ver="1",)" +
            webRest + "} 1",
        info + "{" + infraInfo + R"(,label_io_buildah_version="1.28.2",)" + infraRest + "} 1",
        info + "{" + batchInfo + R"(,label_app="batch",label_app_tier="jobs",)" + batchRest + "} 1"}},
      {"extra families", "containers:\n  extra_families: true\n", kExtras,
       {R"(podman_container_restarts_total{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 2)",
        R"(podman_container_restarts_total{id="$INFRA",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_restarts_total{id="$BATCH",pod_id="",pod_name=""} 5)",
        R"(podman_container_oom_killed{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_oom_killed{id="$INFRA",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_oom_killed{id="$BATCH",pod_id="",pod_name=""} 1)",
        R"(podman_container_cpu_limit_cores{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0.5)",
        R"(podman_container_cpu_limit_cores{id="$BATCH",pod_id="",pod_name=""} 1.5)",
        R"(podman_container_health_failing_streak{id="$WEB",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)",
        R"(podman_container_health_failing_streak{id="$BATCH",pod_id="",pod_name=""} 3)"}},
      {"together",
       "containers:\n  exclude: '.+-infra'\n  labels_on_every_family: [name]\n  engine_labels: [app]\n"
       "  extra_families: true\n",
       {info, "podman_container_restarts_total", "podman_container_cpu_limit_cores"},
       {info + "{" + webInfo + R"(,label_app="",)" + webRest + "} 1",
        info + "{" + batchInfo + R"(,label_app="batch",)" + batchRest + "} 1",
        R"(podman_container_restarts_total{id="$WEB",name="shop-web-1",pod_id="9f9f9f9f9f9f",pod_name="shop"} 2)",
        R"(podman_container_restarts_total{id="$BATCH",name="batch",pod_id="",pod_name=""} 5)",
        R"(podman_container_cpu_limit_cores{id="$WEB",name="shop-web-1",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0.5)",
        R"(podman_container_cpu_limit_cores{id="$BATCH",name="batch",pod_id="",pod_name=""} 1.5)"}},
  };
  for (const char* mode : kModes) {
    for (const auto& c : cases) {
      // Names the case and the mode in a failure, since the same expectations run once under each
      // mode and must hold in both.
      SCOPED_TRACE(c.name + (*mode ? " (fast)" : " (sequential)"));
      const std::string body = Scrape(std::string(mode) + c.yaml);
      EXPECT_EQ(SamplesOf(body, c.families), Sorted(c.want));
      EXPECT_THAT(Lines(body), Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
      // Looks at the case's YAML itself, so a new case that sets extra_families is exempt without
      // further marking, while the others must serve none of the four families.
      if (c.yaml.find("extra_families") == std::string::npos) {
        EXPECT_THAT(SamplesOf(body, kExtras), IsEmpty());
      }
      // The other kinds are untouched.
      EXPECT_THAT(Lines(body), Contains(R"(podman_pod_containers{id="8f3c1a2b4d5e"} 2)"));
      // The next turn launches a service of its own, so this one is let go first.
      service_.reset();
    }
  }
}

TEST_F(SelectionBinaryTest, ExtraFamiliesHaveHelpAndType) {
  // SamplesOf drops comment lines, so the metadata is checked here on the raw lines. The match is
  // a superset because the answer also holds the lines of other families. Restarts are the one
  // counter among the four; the others are gauges.
  const std::string body = Scrape("containers:\n  extra_families: true\n");
  EXPECT_THAT(Lines(body), ::testing::IsSupersetOf({
                               "# HELP podman_container_restarts_total Container restarts count.",
                               "# TYPE podman_container_restarts_total counter",
                               "# HELP podman_container_oom_killed Container killed for lack of memory "
                               "(1=killed,0=not killed).",
                               "# TYPE podman_container_oom_killed gauge",
                               "# HELP podman_container_cpu_limit_cores Container CPU limit in cores.",
                               "# TYPE podman_container_cpu_limit_cores gauge",
                               "# HELP podman_container_health_failing_streak Container health check "
                               "consecutive failures.",
                               "# TYPE podman_container_health_failing_streak gauge",
                           }));
}

TEST_F(SelectionBinaryTest, LabelNamesThatCollideAreLoggedOncePerScrape) {
  // The batch container carries both app-tier and app.tier, and each turns into label_app_tier.
  // One of them keeps the name and the other is left out with a log line.
  Scrape("containers:\n  engine_labels: ['*']\n");
  // A second scrape of the same service. With one line per scrape the count below is 2; logging
  // only once per process would give 1, and logging once per family could give more.
  ASSERT_EQ(HttpGet(port_, "/metrics").status, 200);
  const std::string log = ReadFile(dir_ + "/exporter.log");
  size_t lines = 0;
  for (const auto& line : Lines(log)) {
    if (line.find("Leaving out container label app.tier: its label name label_app_tier is taken by app-tier") !=
        std::string::npos) {
      ++lines;
      EXPECT_THAT(line, StartsWith("[DEBUG] "));
      // The line has to say which container it is about, by its whole ID.
      EXPECT_THAT(line, HasSubstr("container=" + kBatch));
    }
  }
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(SelectionBinaryTest, FilteredOutContainersAreNeverInspected) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(*mode ? "fast" : "sequential");
    // The include pattern accepts every name, so what drops the two containers is the exclude
    // pattern: it wins when both match. The alternatives are full matches, one for the infra
    // container and one for the name batch.
    const std::string body = Scrape(std::string(mode) + "containers:\n  include: '.*'\n  exclude: '.+-infra|batch'\n");
    // Searching for the first twelve characters catches the ID in either form, whole or shortened,
    // and in any family of the answer.
    EXPECT_THAT(body, Not(HasSubstr(kInfra.substr(0, 12))));
    EXPECT_THAT(body, Not(HasSubstr(kBatch.substr(0, 12))));
    const auto calls = Calls();
    // The stats command names the web container alone. The filter is thus applied before stats and
    // inspect are run, not to their results.
    EXPECT_THAT(calls, Contains("stats --no-stream --format json " + kWeb));
    EXPECT_THAT(calls, Contains("inspect " + kWeb));
    for (const auto& call : calls) {
      EXPECT_THAT(call, AllOf(Not(HasSubstr(kInfra)), Not(HasSubstr(kBatch))));
    }
    // Pods still count their containers as the engine does.
    EXPECT_THAT(Lines(body), Contains(R"(podman_pod_containers{id="8f3c1a2b4d5e"} 2)"));
    // The fast turn starts its own service and must find this one gone.
    service_.reset();
  }
}

// Each kind, the engine command it runs first and its families' prefix.
const struct KindRow {
  // A command is matched with a space after it and a family by its trailing underscore, so neither
  // can match a longer word by accident. The container kind also runs stats and inspect, which
  // have no row here; the users of this table treat them separately.
  std::string kind, command, family;
} kKinds[] = {
    {"container", "ps", "podman_container_"}, {"pod", "pod", "podman_pod_"},
    {"image", "images", "podman_image_"},     {"network", "network", "podman_network_"},
    {"volume", "volume", "podman_volume_"},   {"system", "system", "podman_system_"},
};

TEST_F(SelectionBinaryTest, ASwitchedOffKindRunsNoEngineCommand) {
  const auto& kinds = kKinds;
  for (const char* mode : kModes) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.kind + (*mode ? " (fast)" : " (sequential)"));
      const std::string body = Scrape(std::string(mode) + "collectors:\n  " + k.kind + ": false\n");
      // Scrape cleared the log before its request, so these are the commands of this one scrape.
      for (const auto& call : Calls()) {
        EXPECT_THAT(call, Not(StartsWith(k.command + " "))) << "a switched-off kind ran";
        if (k.kind == "container") {
          // These two run on behalf of the container kind but do not start with ps, so the check
          // above would miss them.
          EXPECT_THAT(call, Not(AnyOf(StartsWith("stats "), StartsWith("inspect "))));
        }
      }
      // The newline ties the match to the start of a line. HELP and TYPE lines start with # and
      // cannot match, so this is about samples.
      EXPECT_THAT(body, Not(HasSubstr("\n" + k.family)));
      EXPECT_THAT(Lines(body), Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
      // Every other kind is still there.
      for (const auto& other : kinds) {
        if (other.kind != k.kind) {
          EXPECT_THAT(body, HasSubstr("\n" + other.family)) << other.kind;
        }
      }
      service_.reset();
    }
  }
}

TEST_F(SelectionBinaryTest, ASwitchedOffKindCannotFailTheScrape) {
  // The images command fails: with the kind on the scrape fails, off it does not.
  WriteFile(engineDir_ + "/images_--format_json.exit", "125");
  // The failure shows in the success sample only: Scrape still expects status 200 for this answer.
  EXPECT_THAT(Lines(Scrape("")), Contains(R"(podman_scrape_collector_success{collector="podman"} 0)"));
  // The file that makes the images command exit with 125 stays in place for the second launch. The
  // only difference between the two scrapes is the collectors key.
  service_.reset();
  EXPECT_THAT(Lines(Scrape("collectors:\n  image: false\n")),
              Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
}

// Through the engine's REST service (captured answers of a real one): the
// same filters and switches, witnessed by the requests the service got.
TEST_F(SelectionBinaryTest, ThroughTheRestServiceFiltersAndSwitchesHoldToo) {
  // Shortened IDs from the captured answers. The first two belong to containers the filter drops,
  // the third to one that it keeps.
  const std::string web = "f18349b23e64", infra = "746d65bf73b0", podded = "bac166ff5b5f";
  // The server has to be listening before the service starts using the socket, so it is created
  // ahead of Scrape. It records the request targets that Targets() returns below.
  testsupport::UnixServer server(dir_ + "/podman.sock", CapturedRestAnswer);
  const std::string body = Scrape("engine:\n  socket: unix://" + dir_ + "/podman.sock\n" +
                                  "collectors:\n  image: false\n" +
                                  "containers:\n  exclude: 'web|.+-infra'\n  engine_labels: ['*']\n"
                                  "  extra_families: true\n");
  EXPECT_THAT(Lines(body), Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
  const auto targets = server.Targets();
  // The loop below mostly checks what must not appear and would pass on an empty list.
  ASSERT_FALSE(targets.empty());
  bool statsAsked = false;
  for (const auto& t : targets) {
    // Stats requests carry container IDs in their query and single lookups carry them in the path.
    // Searching the whole target covers both.
    EXPECT_THAT(t, AllOf(Not(HasSubstr(web)), Not(HasSubstr(infra)))) << "a filtered-out container was asked about";
    EXPECT_THAT(t, Not(HasSubstr("/images/"))) << "a switched-off kind was asked";
    // Remembers whether stats were requested at all. If they were not, the absence of the filtered
    // IDs from the targets would prove little about the stats query.
    statsAsked |= t.find("/containers/stats?") != std::string::npos;
  }
  EXPECT_TRUE(statsAsked);
  EXPECT_THAT(targets, Contains(HasSubstr("/containers/" + podded)));
  EXPECT_THAT(body, Not(HasSubstr("id=\"" + web)));
  EXPECT_THAT(body, Not(HasSubstr("\npodman_image_")));
  // Four containers pass the filter. The second family is one of the extras, and the equal count
  // shows that each kept container has its restarts sample too.
  EXPECT_EQ(SamplesOf(body, {"podman_container_info"}).size(), 4u);
  EXPECT_EQ(SamplesOf(body, {"podman_container_restarts_total"}).size(), 4u);
  // The pod's own count is not reduced by the container filter, the same rule as with the command
  // line.
  EXPECT_THAT(Lines(body), Contains(HasSubstr(R"(podman_pod_containers{id="ab637071b650"} 2)")));
}

// The kinds whose families the answer holds, by their prefix.
std::set<std::string> KindsServed(const std::string& body) {
  // Only sample lines can match, as HELP and TYPE lines start with #. Families outside the six
  // prefixes, such as podman_scrape_collector_success, are ignored, so the result can be compared
  // directly with the kinds a scrape asked for.
  std::set<std::string> kinds;
  for (const auto& line : Lines(body)) {
    for (const auto& k : kKinds) {
      if (line.starts_with(k.family)) kinds.insert(k.kind);
    }
  }
  return kinds;
}

// The kinds whose commands ran, "?" for a command of none.
std::set<std::string> KindsRun(const std::vector<std::string>& calls) {
  std::set<std::string> kinds;
  for (const auto& call : calls) {
    // The "?" ends up in the result when no row matches, so an unexpected engine command makes the
    // comparison with the wanted kinds fail instead of going unnoticed.
    std::string kind = "?";
    for (const auto& k : kKinds) {
      if (call.starts_with(k.command + " ")) kind = k.kind;
    }
    // Comes after the loop because it replaces the "?" that these two commands would otherwise
    // keep: "inspect" followed by an ID counts as container.
    if (call.starts_with("stats ") || call.starts_with("inspect ")) kind = "container";
    kinds.insert(kind);
  }
  return kinds;
}

// The answer with the duration's value left out, the one line that differs
// between two readings of a steady engine.
std::string WithoutDuration(const std::string& body) {
  std::string out;
  for (const auto& line : Lines(body)) {
    // The name and labels stay, so a missing or relabelled duration line still shows as a
    // difference. The cut is at the last space because the value follows it, while label values
    // may contain spaces themselves.
    out += line.starts_with("podman_scrape_collector_duration_seconds{") ? line.substr(0, line.rfind(' ')) : line;
    out += '\n';
  }
  return out;
}

const std::set<std::string> kEveryKind = {"container", "pod", "image", "network", "volume", "system"};

TEST_F(SelectionBinaryTest, AScrapeReadsAndServesOnlyTheKindsItAsksFor) {
  const struct {
    // Repeating a kind changes nothing, and the brackets may be percent-encoded in either letter
    // case. Parameters other than collect[] and exclude[] are ignored: in the last case name[]=pod
    // and collect=pod have no effect, which leaves network alone.
    std::string query;
    std::set<std::string> kinds;
  } cases[] = {
      {"collect[]=container", {"container"}},
      {"collect[]=pod", {"pod"}},
      {"collect[]=image", {"image"}},
      {"collect[]=network", {"network"}},
      {"collect[]=volume", {"volume"}},
      {"collect[]=system", {"system"}},
      {"collect[]=container&collect[]=pod", {"container", "pod"}},
      {"exclude[]=image", {"container", "pod", "network", "volume", "system"}},
      {"exclude[]=image&exclude[]=system&exclude[]=image", {"container", "pod", "network", "volume"}},
      {"collect%5B%5D=pod&collect%5b%5d=volume", {"pod", "volume"}},
      {"name[]=pod&collect[]=network&format=text&collect[]=network&collect=pod", {"network"}},
  };
  for (const char* mode : kModes) {
    SCOPED_TRACE(*mode ? "fast" : "sequential");
    // One service answers all the queries of a mode, so a selection that lingered from one request
    // to the next would show up in the following case.
    Launch(mode);
    ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      // Cleared before each query; otherwise the commands of the previous query would count as run
      // by this one.
      std::filesystem::remove(engineDir_ + "/calls.log");
      auto response = HttpGet(port_, "/metrics?" + c.query);
      ASSERT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(KindsServed(response.body), c.kinds);
      // Served and run are checked separately: a kind that was read and then left out of the
      // answer would pass the line above but fail here.
      EXPECT_EQ(KindsRun(Calls()), c.kinds);
      EXPECT_THAT(Lines(response.body), Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
    }
    // No parameter of the two, or every kind named: the answer as always.
    const std::string always = HttpGet(port_, "/metrics").body;
    EXPECT_EQ(KindsServed(always), kEveryKind);
    // Parameters without brackets and unknown ones count as no selection, and so does an empty
    // query. The last target names all six kinds in reverse; since the comparison keeps the order
    // of lines, it also shows that the order of the parameters does not change the answer.
    for (const std::string target : {"/metrics?collect=pod&exclude=image&x[]=1", "/metrics?",
                                     "/metrics?collect[]=system&collect[]=volume&collect[]=network&"
                                     "collect[]=image&collect[]=pod&collect[]=container"}) {
      EXPECT_EQ(WithoutDuration(HttpGet(port_, target).body), WithoutDuration(always)) << target;
    }
    service_.reset();
  }
}

TEST_F(SelectionBinaryTest, TheSuccessSampleCoversOnlyTheKindsRead) {
  // The images command fails throughout this test. The success sample is 0 exactly when a query
  // lets the image kind be read, and 1 when it is left out by either parameter.
  WriteFile(engineDir_ + "/images_--format_json.exit", "125");
  Launch("");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  const struct {
    std::string query, success;
  } cases[] = {
      {"", "0"}, {"collect[]=image", "0"}, {"collect[]=pod&collect[]=container", "1"}, {"exclude[]=image", "1"}};
  for (const auto& c : cases) {
    EXPECT_THAT(Lines(HttpGet(port_, "/metrics?" + c.query).body),
                Contains(R"(podman_scrape_collector_success{collector="podman"} )" + c.success))
        << c.query;
  }
}

TEST_F(SelectionBinaryTest, AWrongSelectionIsRefusedWithOneLineNamingIt) {
  const std::string want = "want container, image, pod, network, volume or system";
  const struct {
    // The two parameters clash in either order. Kind names are case-sensitive, an empty value is
    // an error rather than ignored, and one bad name refuses the request even next to a good one.
    // In x%0Ay%22 the decoded newline and quote are shown as escapes, which keeps the answer on
    // one line.
    std::string query, body;
  } cases[] = {
      {"collect[]=pod&exclude[]=volume", "collect[] and exclude[] cannot be used together"},
      {"exclude%5B%5D=pod&collect%5B%5D=pod", "collect[] and exclude[] cannot be used together"},
      {"collect[]=pods", "unknown collector \"pods\" in collect[]: " + want},
      {"collect[]=pod&collect[]=Pod", "unknown collector \"Pod\" in collect[]: " + want},
      {"exclude[]=", "unknown collector \"\" in exclude[]: " + want},
      {"collect[]=x%0Ay%22", "unknown collector \"x\\ny\\\"\" in collect[]: " + want},
      {"collect[]=container&collect[]=image", "collector \"image\" in collect[] is switched off by collectors.image: false"},
      {"exclude[]=image", "collector \"image\" in exclude[] is switched off by collectors.image: false"},
  };
  for (const char* mode : kModes) {
    SCOPED_TRACE(*mode ? "fast" : "sequential");
    // The image kind is switched off so that the last two cases can name a kind that exists but is
    // not available. Both parameters refuse it, even exclude[], where it would change nothing.
    Launch(std::string(mode) + "collectors:\n  image: false\n");
    ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      std::filesystem::remove(engineDir_ + "/calls.log");
      auto response = HttpGet(port_, "/metrics?" + c.query);
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body, c.body + "\n");
      EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_THAT(Calls(), IsEmpty()) << "a refused scrape asked the engine";
    }
    // The service still answers a proper request after the refusals. Image is missing because of
    // the configuration and pod because of the query, so the two restrictions add up.
    auto good = HttpGet(port_, "/metrics?exclude[]=pod");
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(KindsServed(good.body), (std::set<std::string>{"container", "network", "volume", "system"}));
    service_.reset();
  }
}

// Scrapes that arrive while another's reading is in flight take it only
// when they ask for the same kinds.
TEST_F(SelectionBinaryTest, ASharedReadingNeverCrossesSelections) {
  // The file name is the command with underscores for spaces. Listing containers now takes two
  // seconds, which keeps the first reading in flight while the other scrapes arrive.
  WriteFile(engineDir_ + "/ps_-a_--format_json.sleep", "2");
  Launch("engine:\n  mode: fast\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  std::filesystem::remove(engineDir_ + "/calls.log");
  auto get = [&](std::string target) {
    // The target is captured by value because the request runs on another thread, after get has
    // returned and its parameter is gone.
    return std::async(std::launch::async, [this, target] { return HttpGet(port_, target).body; });
  };
  auto first = get("/metrics?collect[]=container");
  // Half a second lets the first scrape reach the listing and leaves about a second and a half in
  // which the second one can join it.
  std::this_thread::sleep_for(500ms);  // its listing is under way
  auto same = get("/metrics?collect[]=container");
  auto images = get("/metrics?collect[]=image");
  auto everything = get("/metrics");
  const std::string imagesBody = images.get();
  EXPECT_EQ(KindsServed(first.get()), std::set<std::string>{"container"});
  EXPECT_EQ(KindsServed(same.get()), std::set<std::string>{"container"});
  EXPECT_EQ(KindsServed(imagesBody), std::set<std::string>{"image"});
  EXPECT_EQ(KindsServed(everything.get()), kEveryKind);
  // Read only after all four futures have delivered, so the commands of each scrape are in the
  // log. Container listings come from the shared reading and from the whole scrape, image listings
  // from the image scrape and the whole one, which makes 2 of each.
  const auto calls = Calls();
  // The two container scrapes shared one reading; the whole one read its own.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ps -a --format json"), 2) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "images --format json"), 2) << ::testing::PrintToString(calls);
}

TEST_F(SelectionBinaryTest, EveryEngineOfTheListServesTheSelection) {
  // Two engines in one service, the second with its tool given in its own entry.
  Launch("engines:\n  - {name: one}\n  - {name: two, tool: " + std::string(CORVATH_FAKE_PODMAN) + "}\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  std::filesystem::remove(engineDir_ + "/calls.log");
  auto response = HttpGet(port_, "/metrics?collect[]=pod&collect[]=volume");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(KindsServed(response.body), (std::set<std::string>{"pod", "volume"}));
  // A set of kinds cannot tell which engine ran a command. That both engines served the selection
  // is checked below by the engine label.
  EXPECT_EQ(KindsRun(Calls()), (std::set<std::string>{"pod", "volume"}));
  for (const std::string engine : {"one", "two"}) {
    EXPECT_THAT(Lines(response.body),
                Contains(R"(podman_scrape_collector_success{collector="podman",engine=")" + engine + "\"} 1"));
    EXPECT_THAT(Lines(response.body), Contains(HasSubstr("podman_volume_info{")));
    EXPECT_THAT(Lines(response.body), Contains(AllOf(StartsWith("podman_pod_info{"), HasSubstr("engine=\"" + engine))));
  }
}

// Through the engine's REST service: only the asked kinds' requests.
TEST_F(SelectionBinaryTest, ThroughTheRestServiceOnlyTheAskedKindsAreRequested) {
  testsupport::UnixServer server(dir_ + "/podman.sock", CapturedRestAnswer);
  Launch("engine:\n  socket: unix://" + dir_ + "/podman.sock\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  auto response = HttpGet(port_, "/metrics?collect[]=pod&collect[]=network");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(KindsServed(response.body), (std::set<std::string>{"pod", "network"}));
  // Here the requests take the place of the calls log as the record of what was read.
  const auto targets = server.Targets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    // The rule is stated as what is allowed, so a request for any other path fails, whichever kind
    // it would belong to.
    EXPECT_THAT(t, AnyOf(HasSubstr("/pods/"), HasSubstr("/networks/")));
  }
}

TEST_F(SelectionBinaryTest, WrongValuesStopStartUpNamingKeyAndValue) {
  const struct {
    // Only the key and the value, and for patterns the reason, are expected here. The unit tests
    // of ReadSelection compare the wording in full.
    std::string yaml, named;
  } cases[] = {
      {"containers:\n  include: '('\n", "invalid containers.include \"(\": missing ): ("},
      {"containers:\n  exclude: 'a**'\n", "invalid containers.exclude \"a**\": bad repetition operator: **"},
      {"collectors:\n  containers: false\n", "invalid collectors \"containers\""},
      {"collectors:\n  pods: maybe\n", "invalid collectors \"pods\""},
      {"containers:\n  labels_on_every_family: [name, ports]\n",
       "invalid containers.labels_on_every_family \"ports\""},
      {"containers:\n  engine_labels: [app, '']\n", "invalid containers.engine_labels \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Launch(c.yaml);
    // The process has to end by itself. An empty status means that it was still running after
    // twenty seconds, in which case there is no exit code to compare.
    auto status = service_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "a wrong value did not stop start-up";
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(service_->Stderr(), HasSubstr(c.named));
    // The short wait is enough because the process has already exited; nothing should be listening
    // on its port.
    EXPECT_FALSE(WaitForPort(port_, 100ms));
  }
  // The calls log is not cleared between the cases, so one check at the end covers all of them.
  EXPECT_THAT(Calls(), IsEmpty()) << "the engine was asked before start-up ended";
}

}  // namespace
}  // namespace corvath::testsupport
