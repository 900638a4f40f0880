/*
 * Runs the pod collector at two levels. The fixture tests go through a fake engine tool, so they
 * see the commands, the deadlines and the way from output to samples: one listing, then an
 * inspection per pod that fills in what the listing lacks. The record tests hand the collector
 * ready-made Pod values and look at the samples and log lines alone. Throughout, a failed listing
 * fails the collection, while a failed inspection costs just that pod's extra details.
 */
#include "internal/metrics/collectors/pod/pod.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/memory_engine.h"
#include "internal/metrics/tool/pod.h"

namespace corvath::metrics::pod {
namespace {

using namespace std::chrono_literals;
using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Has 64 digits so that cutting shows: commands must carry the whole ID, samples its first twelve
// characters, 8f3c1a2b4d5e.
constexpr char kWebID[] = "8f3c1a2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8";

// The collector on the engine tool, the fake one here: the commands it runs
// and the whole way from their output to samples and log lines.
using PodCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(PodCollectorTest, ListsInspectsAndReportsEveryPod) {
  engine.Load(CORVATH_FIXTURES "/pod/two_pods");
  ASSERT_TRUE(collector->CollectWithError({}, sink));

  // Samples are grouped by family, and within a family they follow the order of the listing.
  // ElementsAre checks the order too, so emitting pod by pod would fail here.
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_pod_state{id="8f3c1a2b4d5e"} 4)", R"(podman_pod_state{id="shortpod01"} 2)",
                          R"(podman_pod_info{id="8f3c1a2b4d5e",infra_id="5b1e0c3f7a9d",name="web"} 1)",
                          R"(podman_pod_info{id="shortpod01",infra_id="9d8c7b6a5f4e",name="batch"} 1)",
                          R"(podman_pod_containers{id="8f3c1a2b4d5e"} 2)",
                          R"(podman_pod_containers{id="shortpod01"} 1)",
                          R"(podman_pod_created_seconds{id="8f3c1a2b4d5e"} 1709283600)",
                          R"(podman_pod_created_seconds{id="shortpod01"} 1712046600)"));
  // The listing has to come first because it supplies the IDs to inspect. The inspections then
  // follow in listing order, with the uncut ID.
  EXPECT_THAT(engine.Calls(), ElementsAre("pod ls --format json", std::string("pod inspect ") + kWebID,
                                          "pod inspect shortpod01"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed pod data\" pods_count=2"));
}

TEST_F(PodCollectorTest, EmptyListingRunsNoInspection) {
  for (std::string output : {"[]", ""}) {
    SCOPED_TRACE(output);
    // The fake engine finds its answer by the command's arguments joined with underscores, so this
    // one serves "pod ls --format json".
    engine.Answer("pod_ls_--format_json", output);
    // A new sink for each round, so samples from one round cannot show up in the next.
    prometheus::VectorSampleSink fresh;
    ASSERT_TRUE(collector->CollectWithError({}, fresh));
    EXPECT_THAT(fresh.samples, IsEmpty());
  }
  // One listing per round and nothing else. The call record runs on over both rounds because they
  // share the engine.
  EXPECT_THAT(engine.Calls(), ElementsAre("pod ls --format json", "pod ls --format json"));
}

TEST_F(PodCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  // No fixture: the fake engine exits 125.
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  // Each layer puts its context in front: the status step, then the command, then the cause. The
  // exact text is compared, so rewording any layer breaks this test.
  EXPECT_EQ(result.error().Text(), "failed to get pod status: failed to execute podman pod ls command: exit status 125");
  // The error must leave the sink untouched; a scrape gets no partial pod families.
  EXPECT_THAT(sink.samples, IsEmpty());

}

TEST_F(PodCollectorTest, ListingPastItsDeadlineIsKilled) {
  // A second collector on the same fake tool, since the fixture's own was built with a different
  // timeout.
  auto quick = NewCollector(log.log, 300ms, testsupport::FakeEngine::Tool());
  engine.Answer("pod_ls_--format_json", "[]");
  // A file named after the answer with .sleep added makes the fake engine wait that many seconds.
  // Twenty is far beyond the 300 ms deadline, so the command cannot finish in time on a slow
  // machine either.
  testsupport::WriteFile(engine.Dir() + "/pod_ls_--format_json.sleep", "20");
  auto result = quick->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  // The cause is a signal, not an exit status, which shows that the process was ended at the
  // deadline rather than left to finish.
  EXPECT_EQ(result.error().Text(), "failed to get pod status: failed to execute podman pod ls command: signal: killed");
}

TEST_F(PodCollectorTest, EachInspectionHasItsOwnDeadline) {
  // Three commands of 0.8 s each fit a 2 s deadline only if every command
  // gets a fresh one.
  auto collector2s = NewCollector(log.log, 2s, testsupport::FakeEngine::Tool());
  // Together the commands take at least 2.4 s, so a single 2 s deadline shared by all would run
  // out during the inspection of p2.
  engine.Answer("pod_ls_--format_json", R"([{"Id":"p1","Status":"Running"},{"Id":"p2","Status":"Running"}])");
  // The key carries no pod ID, so this one answer serves the inspections of both p1 and p2.
  engine.Answer("pod_inspect", R"({"InfraContainerID":"infra","Containers":[{}]})");
  testsupport::WriteFile(engine.Dir() + "/pod_ls_--format_json.sleep", "0.8");
  testsupport::WriteFile(engine.Dir() + "/pod_inspect.sleep", "0.8");
  ASSERT_TRUE(collector2s->CollectWithError({}, sink));
  // p2 is inspected last and its listing has no infra ID. The label can therefore come only from
  // the third command, which must have finished.
  EXPECT_THAT(SampleLines(sink.samples),
              ::testing::Contains(R"(podman_pod_info{id="p2",infra_id="infra",name=""} 1)"));
  // An inspection that ran out of time would not fail the collection but would add a debug line,
  // so the log has to be checked as well.
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed pod data\" pods_count=2"));
}

// Four pods take four ways: the command fails for gone, the answer for odd is an array and not an
// object, the ID -rm is refused before any command is run, and ok succeeds. All four must still be
// reported.
TEST_F(PodCollectorTest, PodsWhoseInspectionFailsKeepTheirListingValues) {
  engine.Answer("pod_ls_--format_json",
                R"([{"Id":"gone","Name":"a","InfraId":"infra-of-gone-0123","Status":"Running","Containers":[{}],
                     "Created":"2024-04-02T08:30:00Z"},
                    {"Id":"odd","Name":"b","Status":"Paused"},
                    {"Id":"-rm","Name":"c","Status":"Created"},
                    {"Id":"ok","Name":"d","Status":"Running"}])");
  engine.Fail("pod_inspect_gone", 125);
  engine.Answer("pod_inspect_odd", R"([{"InfraContainerID":"x"}])");
  engine.Answer("pod_inspect_ok", R"({"InfraContainerID":"infra-of-ok-0123","Containers":[{},{}]})");
  ASSERT_TRUE(collector->CollectWithError({}, sink));

  // The samples of gone come wholly from its listing, with the infra ID cut to twelve:
  // infra-of-gone-0123 becomes infra-of-gon. For ok, the infra ID and the 2 containers come from
  // the inspection. Pods without a creation time report 0 instead of losing the sample.
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_pod_state{id="gone"} 4)", R"(podman_pod_state{id="odd"} 3)",
                          R"(podman_pod_state{id="-rm"} 0)", R"(podman_pod_state{id="ok"} 4)",
                          R"(podman_pod_info{id="gone",infra_id="infra-of-gon",name="a"} 1)",
                          R"(podman_pod_info{id="odd",infra_id="",name="b"} 1)",
                          R"(podman_pod_info{id="-rm",infra_id="",name="c"} 1)",
                          R"(podman_pod_info{id="ok",infra_id="infra-of-ok-",name="d"} 1)",
                          R"(podman_pod_containers{id="gone"} 1)", R"(podman_pod_containers{id="odd"} 0)",
                          R"(podman_pod_containers{id="-rm"} 0)", R"(podman_pod_containers{id="ok"} 2)",
                          R"(podman_pod_created_seconds{id="gone"} 1712046600)",
                          R"(podman_pod_created_seconds{id="odd"} 0)", R"(podman_pod_created_seconds{id="-rm"} 0)",
                          R"(podman_pod_created_seconds{id="ok"} 0)"));
  // An ID that looks like an option never reaches the engine.
  EXPECT_THAT(engine.Calls(),
              ElementsAre("pod ls --format json", "pod inspect gone", "pod inspect odd", "pod inspect ok"));
  auto lines = log.Lines();
  // Three failures and the closing summary; the pod that was inspected without trouble adds no
  // line. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "level=debug msg=\"Failed to inspect pod\" error=\"exit status 125\" pod_id=gone");
  // Just the fixed parts are compared here, because the middle of the line is the JSON reader's
  // own error text.
  EXPECT_THAT(lines[1], HasSubstr("level=debug msg=\"Failed to parse pod inspect output\" error="));
  EXPECT_THAT(lines[1], HasSubstr(" pod_id=odd"));
  // The refused ID is logged under the same message as a failed command, though no command was run
  // for it.
  EXPECT_THAT(lines[2], HasSubstr("level=debug msg=\"Failed to inspect pod\" error="));
  EXPECT_THAT(lines[2], HasSubstr(" pod_id=-rm"));
  // The count is that of the listing, so pods whose inspection failed are included. The line comes
  // last because the inspections belong to the reading.
  EXPECT_EQ(lines[3], "level=debug msg=\"Successfully parsed pod data\" pods_count=4");
}

// The collector on records held in memory, handed to it as the engine hands
// it its source.
testsupport::MemoryScrape CollectFrom(std::vector<Pod> pods) {
  // Skips listing and inspection altogether, so a test can use records that no tool output would
  // easily produce.
  auto scrape = testsupport::CollectInMemory<Collector, Status>(Status{.Pods = std::move(pods)});
  EXPECT_TRUE(scrape.result);
  return scrape;
}

TEST(PodCollectorRecordsTest, ReportsEachFamilyPerPod) {
  // Midnight on 1 January of year 1 in UTC, which is -62135596800 in Unix seconds.
  const absl::Time zeroPoint = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  struct Case {
    std::string name;
    std::vector<Pod> pods;
    // Expected lines by family, then by pod. In the creation cases the zero point gives 0, like an
    // unset time, but half a second later gives -62135596800, the floor of -62135596799.5.
    // Rounding down also turns 1709283600.9 into 1709283600.
    std::vector<std::string> samples;
  } cases[] = {
      {"no pods", {}, {}},
      {"IDs are cut to twelve, names are not",
       {{kWebID, "a-pod-name-longer-than-twelve", "5b1e0c3f7a9d2e4f6a8b", "running", 4, 2,
         absl::FromUnixSeconds(1709283600)},
        {"shortpod01", "batch", "9d8c", "exited", 2, 1, absl::FromUnixSeconds(1712046600)}},
       {R"(podman_pod_state{id="8f3c1a2b4d5e"} 4)", R"(podman_pod_state{id="shortpod01"} 2)",
        R"(podman_pod_info{id="8f3c1a2b4d5e",infra_id="5b1e0c3f7a9d",name="a-pod-name-longer-than-twelve"} 1)",
        R"(podman_pod_info{id="shortpod01",infra_id="9d8c",name="batch"} 1)",
        R"(podman_pod_containers{id="8f3c1a2b4d5e"} 2)", R"(podman_pod_containers{id="shortpod01"} 1)",
        R"(podman_pod_created_seconds{id="8f3c1a2b4d5e"} 1709283600)",
        R"(podman_pod_created_seconds{id="shortpod01"} 1712046600)"}},
      {"the state is its number, unknown is -1", {{"p", "", "", "sleeping", -1, 0, std::nullopt}},
       {R"(podman_pod_state{id="p"} -1)", R"(podman_pod_info{id="p",infra_id="",name=""} 1)",
        R"(podman_pod_containers{id="p"} 0)", R"(podman_pod_created_seconds{id="p"} 0)"}},
      // The zero point in time is how the engine writes an unknown time;
      // any other instant is reported in whole seconds, rounded down.
      {"creation times",
       {{"unset", "", "", "", 0, 0, std::nullopt},
        {"zero", "", "", "", 0, 0, zeroPoint},
        {"early", "", "", "", 0, 0, zeroPoint + absl::Milliseconds(500)},
        {"fraction", "", "", "", 0, 0, absl::FromUnixMillis(1709283600900)}},
       {R"(podman_pod_state{id="unset"} 0)", R"(podman_pod_state{id="zero"} 0)", R"(podman_pod_state{id="early"} 0)",
        R"(podman_pod_state{id="fraction"} 0)", R"(podman_pod_info{id="unset",infra_id="",name=""} 1)",
        R"(podman_pod_info{id="zero",infra_id="",name=""} 1)", R"(podman_pod_info{id="early",infra_id="",name=""} 1)",
        R"(podman_pod_info{id="fraction",infra_id="",name=""} 1)", R"(podman_pod_containers{id="unset"} 0)",
        R"(podman_pod_containers{id="zero"} 0)", R"(podman_pod_containers{id="early"} 0)",
        R"(podman_pod_containers{id="fraction"} 0)", R"(podman_pod_created_seconds{id="unset"} 0)",
        R"(podman_pod_created_seconds{id="zero"} 0)", R"(podman_pod_created_seconds{id="early"} -62135596800)",
        R"(podman_pod_created_seconds{id="fraction"} 1709283600)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scrape = CollectFrom(c.pods);
    EXPECT_THAT(SampleLines(scrape.samples), ElementsAreArray(c.samples));
    // Each sample has to belong to a family that Describe announces, so a family added to the
    // collection alone is caught here.
    EXPECT_THAT(testsupport::NotDescribedGauges(scrape), IsEmpty());
    // The summary line is written even for zero pods.
    EXPECT_THAT(scrape.log, ElementsAre(fmt::format("level=debug msg=\"Successfully parsed pod data\" "
                                                    "pods_count={}",
                                                    c.pods.size())));
  }
}

TEST(PodCollectorRecordsTest, SampleWithInvalidUTF8LabelIsLeftOutWithAWarning) {
  // The name is a label of the info family alone. The bad byte therefore costs abc123 that one
  // sample, while its state, container and creation samples remain.
  auto scrape = CollectFrom({{"abc123", "bad\xff", "", "running", 4, 0, std::nullopt},
                             {"def456", "good", "", "running", 4, 0, std::nullopt}});
  EXPECT_THAT(SampleLines(scrape.samples),
              ElementsAre(R"(podman_pod_state{id="abc123"} 4)", R"(podman_pod_state{id="def456"} 4)",
                          R"(podman_pod_info{id="def456",infra_id="",name="good"} 1)",
                          R"(podman_pod_containers{id="abc123"} 0)", R"(podman_pod_containers{id="def456"} 0)",
                          R"(podman_pod_created_seconds{id="abc123"} 0)",
                          R"(podman_pod_created_seconds{id="def456"} 0)"));
  // The warning follows the summary because labels are checked when samples are made, after the
  // reading. It names the metric and shows the bad byte in escaped form, so the log line itself
  // stays valid text.
  EXPECT_THAT(scrape.log, ElementsAre("level=debug msg=\"Successfully parsed pod data\" pods_count=2",
                                      R"(level=warning msg="Skipping sample with invalid label values" )"
                                      R"(error="label value \"bad\\xff\" is not valid UTF-8" metric=podman_pod_info)"));
}

TEST(PodCollectorRecordsTest, FailedReadingIsWrappedAndLogged) {
  // The word given here is the collector's name as the shared check expects to find it in the
  // error and log texts.
  testsupport::ExpectFailedReadingWrapped<Collector, Status>("pod");
}

TEST(PodCollectorRecordsTest, DescribesItsFamiliesInOrder) {
  testsupport::CapturedLog log;
  // Describing needs no pods, so the collector is built on a reading without any.
  auto collector = testsupport::CollectorReading<Collector>(errors::Result<Status>(Status{}), log.log);
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  // Must stop the test on a mismatch, since the lines below index up to 3.
  ASSERT_EQ(descs.descs.size(), 4u);
  EXPECT_THAT(testsupport::DescNames(descs.descs),
              ElementsAre("podman_pod_state", "podman_pod_info", "podman_pod_containers", "podman_pod_created_seconds"));
  // The numbers in this help text are those of getPodStateValue; a new state has to be added in
  // both places.
  EXPECT_EQ(descs.descs[0]->help,
            "Pods current state (-1=unknown,0=created,1=error,2=exited,3=paused,4=running,5=degraded,6=stopped)");
  EXPECT_EQ(descs.descs[1]->help, "Pod information");
  // Label values are matched to these names by position, so changing the order here without
  // changing the collection would swap labels.
  EXPECT_THAT(descs.descs[1]->variableLabels, ElementsAre("id", "infra_id", "name"));
  EXPECT_EQ(descs.descs[2]->help, "Number of containers in a pod");
  EXPECT_EQ(descs.descs[3]->help, "Pods creation time in unixtime");
  // A collection would have written its summary line, so an empty log shows that Describe did not
  // trigger one.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::pod
