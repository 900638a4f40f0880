/*
 * Runs the collector from NewPodmanCollector as a whole and checks which samples reach the sink,
 * in what order, and what is left when a kind fails. The fixture tests drive it through a fake
 * command-line tool that answers from fixture directories, with the scrape wrapper added where its
 * own samples and log line matter. The seam tests put an in-memory engine in the tool's place and
 * repeat each case with the kinds read in turn and all at once. The expectations share one fixed
 * order of kinds: samples of the kinds before the failing one stay, and that kind's error is the
 * result.
 */
#include "internal/metrics/podman.h"
#include "internal/metrics/engine/tool_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/metrics/collectors/core/scrape_collector.h"
#include "support/engine_fixture.h"
#include "support/memory_engine.h"
#include "internal/metrics/tool/container.h"

namespace corvath::metrics {
namespace {

using testsupport::CapturedLog;
using testsupport::FakeEngine;
using testsupport::SampleLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The family prefix of each sample, in order, with repeats collapsed.
std::vector<std::string> Kinds(const std::vector<prometheus::MetricSample>& samples) {
  std::vector<std::string> kinds;
  for (const auto& s : samples) {
    const std::string& name = s.desc->fqName;
    // Cuts at the second underscore: podman_pod_info has them at 6 and 10, so the kind is
    // podman_pod. With fewer than two underscores, second is npos and substr keeps the whole name.
    size_t second = name.find('_', name.find('_') + 1);
    std::string kind = name.substr(0, second);
    // Compares with the last entry only, so a kind that returns after another is listed twice and
    // interleaved families fail the ElementsAre checks.
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  return kinds;
}

// Member order matters here: set is built from logs, which refers to the two captured logs, so
// those have to be declared before it.
class PodmanCollectorTest : public ::testing::Test {
 protected:
  // Runs after set has been constructed, so the answers only need to be in place by the time a
  // test collects.
  void LoadWholeEngine() {
    for (const char* dir : {"/engine/one_container", "/pod/two_pods", "/image/three_images", "/network/listing",
                            "/volume/listing", "/system/info"}) {
      engine.Load(std::string(CORVATH_FIXTURES) + dir);
    }
  }

  FakeEngine engine;
  CapturedLog log{logger::Level::Info};
  CapturedLog service{logger::Level::Info};
  // The two loggers are captured apart, so log.Lines() holds only what is written to the second
  // one.
  Loggers logs{service.log, log.log};
  std::shared_ptr<PodmanCollector> set =
      NewPodmanCollector(logs, NewToolEngine(EngineSettings{.podmanPath = FakeEngine::Tool()}, logs));
  prometheus::VectorSampleSink sink;
};

TEST_F(PodmanCollectorTest, CollectsTheSixKindsInOrder) {
  LoadWholeEngine();
  // The wrapper turns the collector's result into a duration and a success sample and writes them
  // last, which is why podman_scrape closes the list of kinds.
  auto wrapper = core::NewScrapeCollector(set, log.log);
  wrapper->Collect({}, sink);

  EXPECT_THAT(Kinds(sink.samples), ElementsAre("podman_container", "podman_image", "podman_pod", "podman_network",
                                               "podman_volume", "podman_system", "podman_scrape"));
  auto lines = SampleLines(sink.samples);
  EXPECT_THAT(lines, Contains(R"(podman_pod_info{id="8f3c1a2b4d5e",infra_id="5b1e0c3f7a9d",name="web"} 1)"));
  EXPECT_THAT(lines, Contains(R"(podman_system_conmon_version{version="2.1.6"} 1)"));
  EXPECT_THAT(lines.back(), R"(podman_scrape_collector_success{collector="podman"} 1)");
  // The duration differs from run to run, so only the text before the value is compared.
  EXPECT_THAT(lines[lines.size() - 2], StartsWith(R"(podman_scrape_collector_duration_seconds{collector="podman"} )"));
  EXPECT_THAT(log.Lines(), IsEmpty());  // info level: the debug entries stay out
}

TEST_F(PodmanCollectorTest, FirstFailingKindHidesTheRest) {
  LoadWholeEngine();
  // The answer is keyed by the command line with underscores for spaces, and 125 is the exit
  // status that comes back in the logged error.
  engine.Fail("images_--format_json", 125);
  auto wrapper = core::NewScrapeCollector(set, log.log);
  wrapper->Collect({}, sink);

  EXPECT_THAT(Kinds(sink.samples), ElementsAre("podman_container", "podman_scrape"));
  EXPECT_THAT(SampleLines(sink.samples).back(), R"(podman_scrape_collector_success{collector="podman"} 0)");
  // Nothing after the image listing was even asked.
  auto calls = engine.Calls();
  // Has to stop the test on failure, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "images --format json");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("pod "); }), 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("level=error msg=\"collector scrape failed\""));
  EXPECT_THAT(lines[0], HasSubstr("error=\"failed to get image status: failed to execute podman images command: "
                                  "exit status 125\""));
}

TEST_F(PodmanCollectorTest, GivesTheFailingCollectorsErrorUnchanged) {
  LoadWholeEngine();
  engine.Fail("volume_ls_--format_json", 3);
  // Called without the wrapper, so the error comes back as a value and no podman_scrape samples
  // are added. Volumes are fifth in the order, which leaves four kinds in the sink.
  auto result = set->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "failed to get volume status: failed to execute podman volume ls command: exit status 3");
  EXPECT_THAT(Kinds(sink.samples),
              ElementsAre("podman_container", "podman_image", "podman_pod", "podman_network"));

  // With the engine gone the container collector fails first.
  auto gone = NewPodmanCollector(logs, NewToolEngine(EngineSettings{.podmanPath = engine.Dir() + "/no-such-podman"}, logs));
  // A new sink is needed, as the fixture's one still holds the samples of the first four kinds.
  prometheus::VectorSampleSink none;
  ASSERT_FALSE(gone->CollectWithError({}, none));
  EXPECT_THAT(none.samples, IsEmpty());
}

TEST_F(PodmanCollectorTest, DescribesEveryFamilyInOrder) {
  prometheus::VectorDescSink containerDescs;
  // The container names are taken from the container collector itself; the names of the other five
  // kinds are spelled out below and appended in collection order.
  container::NewCollector(FakeEngine::Tool(), log.log)->Describe(containerDescs);
  ASSERT_FALSE(containerDescs.descs.empty());

  std::vector<std::string> want = testsupport::DescNames(containerDescs.descs);
  for (const char* name :
       {"podman_image_info", "podman_image_size", "podman_image_created_seconds", "podman_pod_state",
        "podman_pod_info", "podman_pod_containers", "podman_pod_created_seconds", "podman_network_info",
        "podman_volume_info", "podman_volume_created_seconds", "podman_system_api_version",
        "podman_system_buildah_version", "podman_system_conmon_version", "podman_system_runtime_version"}) {
    want.push_back(name);
  }
  prometheus::VectorDescSink descs;
  set->Describe(descs);
  EXPECT_THAT(testsupport::DescNames(descs.descs), ElementsAreArray(want));
  EXPECT_EQ(set->GetSubsystem(), "podman");
}

// Through the engine seam with an in-memory engine: the first failing kind
// ends the collection, read in turn or all at once, and its error comes
// back as the collector wraps it.
TEST(PodmanCollectorSeamTest, FirstFailingKindEndsTheCollectionInEveryStrategy) {
  container::Container one;
  one.ID = "0123456789abcdef";
  one.Name = "web";
  testsupport::MemoryReadings readings;
  readings.containers = container::Status{.Containers = {one}};
  readings.images = errors::Fail("boom");
  CapturedLog log{logger::Level::Info};
  const Loggers logs{log.log, log.log};
  // Collector and sink are made anew in each pass, so nothing carries over from one strategy to
  // the other.
  for (const bool atOnce : {false, true}) {
    auto set = NewPodmanCollector(logs, testsupport::NewMemoryEngine(readings, atOnce));
    prometheus::VectorSampleSink sink;
    auto result = set->CollectWithError({}, sink);
    ASSERT_FALSE(result) << atOnce;
    EXPECT_EQ(result.error().Text(), "failed to get image status: boom") << atOnce;
    // Holds for reading at once too: the samples follow the order of kinds, not the order in which
    // readings finish.
    EXPECT_THAT(Kinds(sink.samples), ElementsAre("podman_container")) << atOnce;
    EXPECT_THAT(SampleLines(sink.samples),
                Contains("podman_container_info{id=\"0123456789abcdef\",image=\"\",name=\"web\",pod_id=\"\","
                         "pod_name=\"\",ports=\"\"} 1"))
        << atOnce;
  }
}

// A kind switched off is not there at all: its failing reading neither
// fails the scrape nor shows, whichever way the kinds are read.
TEST(PodmanCollectorSeamTest, ASwitchedOffKindIsAsIfItWereNotThere) {
  testsupport::MemoryReadings readings;
  readings.images = errors::Fail("boom");
  readings.system = system::Status{.APIVersion = "4.3.1"};
  CapturedLog log{logger::Level::Info};
  const Loggers logs{log.log, log.log};
  for (const bool atOnce : {false, true}) {
    // The last argument names the kinds to switch off. The image kind would fail the collection if
    // it were still read.
    auto set = NewPodmanCollector(logs, testsupport::NewMemoryEngine(readings, atOnce, {"image", "container"}));
    prometheus::VectorSampleSink sink;
    auto result = set->CollectWithError({}, sink);
    ASSERT_TRUE(result) << atOnce << ": " << result.error().Text();
    // Pods, networks and volumes keep their default readings, which give no samples, so only the
    // system kind shows.
    EXPECT_THAT(Kinds(sink.samples), ElementsAre("podman_system")) << atOnce;
    prometheus::VectorDescSink descs;
    set->Describe(descs);
    for (const auto& name : testsupport::DescNames(descs.descs)) {
      EXPECT_THAT(name, Not(StartsWith("podman_image_"))) << atOnce;
      EXPECT_THAT(name, Not(StartsWith("podman_container_"))) << atOnce;
    }
  }
  // Checked after both passes: the failing image reading must not leave a log line either.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics
