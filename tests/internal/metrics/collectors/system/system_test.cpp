/*
 * Tests the system collector from the engine's output to samples, and then on Status values held
 * in memory. One command supplies all the versions; each known version becomes a sample of value 1
 * with the text in its label. Shortening takes place after the reading, so the in-memory cases
 * start from uncut texts. A failed reading ends the collection with an error, while a label that
 * is not valid UTF-8 costs a single sample.
 */
#include "internal/metrics/collectors/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/memory_engine.h"

namespace corvath::metrics::system {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The collector on the engine tool, the fake one here: the command it runs
// and the whole way from its output to samples and log lines.
using SystemCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(SystemCollectorTest, ReportsTheFourVersions) {
  engine.Load(CORVATH_FIXTURES "/system/info");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  // The conmon text is reduced to its bare number, but the runtime keeps its name and loses what
  // follows the first line.
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_system_api_version{version="4.3.1"} 1)",
                          R"(podman_system_buildah_version{version="1.28.2"} 1)",
                          R"(podman_system_conmon_version{version="2.1.6"} 1)",
                          R"(podman_system_runtime_version{version="runc version 1.1.5+ds1"} 1)"));
  // A single command must serve all four families; one call per version would show here.
  EXPECT_THAT(engine.Calls(), ElementsAre("system info --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed system data\""));
}

TEST_F(SystemCollectorTest, FailuresCarryTheirContexts) {
  // Nothing has been loaded into the fake engine yet, so the command itself fails with status 125.
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to get system status: failed to execute podman system info command: exit status 125");

  // The parser and the status step both name the parse: the text says it twice.
  engine.Answer("system_info_--format_json", "[]");
  // The same collector is asked again and now gets past the command, so the error comes from the
  // parser: an array is no system information.
  result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(),
              StartsWith("failed to get system status: failed to parse system output: failed to parse system output: "));
  // Covers both attempts, which share the sink: neither may leave a sample behind.
  EXPECT_THAT(sink.samples, IsEmpty());

}

// The collector on versions held in memory, handed to it as the engine
// hands it its source.
testsupport::MemoryScrape CollectFrom(Status status) {
  // The status reaches the collector without command or parser, so fields can be set or left out
  // one by one.
  auto scrape = testsupport::CollectInMemory<Collector, Status>(std::move(status));
  EXPECT_TRUE(scrape.result);
  return scrape;
}

TEST(SystemCollectorRecordsTest, ReportsOneSamplePerKnownVersion) {
  struct Case {
    std::string name;
    // Fields not named in a case stay empty, which the collector takes as not known. That test is
    // made on the uncut text, so "conmon version " counts as known and still gives a sample, with
    // an empty label.
    Status status;
    std::vector<std::string> samples;
  } cases[] = {
      {"all four, conmon and runtime cut to their version",
       {.APIVersion = "4.3.1",
        .BuildahVersion = "1.28.2",
        .ConmonVersion = "conmon version 2.1.6, commit: x",
        .RuntimeVersion = "runc version 1.1.5\ncommit: y"},
       {R"(podman_system_api_version{version="4.3.1"} 1)", R"(podman_system_buildah_version{version="1.28.2"} 1)",
        R"(podman_system_conmon_version{version="2.1.6"} 1)",
        R"(podman_system_runtime_version{version="runc version 1.1.5"} 1)"}},
      {"a version not known gives no sample", {.APIVersion = "4.3.1", .RuntimeVersion = "crun version 1.14"},
       {R"(podman_system_api_version{version="4.3.1"} 1)",
        R"(podman_system_runtime_version{version="crun version 1.14"} 1)"}},
      {"none known", {}, {}},
      // Known, but nothing is left once cut: the sample is still given.
      {"a version cut to nothing", {.ConmonVersion = "conmon version "}, {R"(podman_system_conmon_version{version=""} 1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scrape = CollectFrom(c.status);
    EXPECT_THAT(SampleLines(scrape.samples), ElementsAreArray(c.samples));
    // Ties the samples to Describe: a family that is collected but not announced fails here.
    EXPECT_THAT(testsupport::NotDescribedGauges(scrape), IsEmpty());
    // The summary line is the same however many versions are known; a missing one is not worth a
    // warning.
    EXPECT_THAT(scrape.log, ElementsAre("level=debug msg=\"Successfully parsed system data\""));
  }
}

TEST(SystemCollectorRecordsTest, SampleWithInvalidUTF8LabelIsLeftOutWithAWarning) {
  // The bad byte sits in the buildah text alone. The API sample must come through, and the
  // collection as a whole still succeeds, as CollectFrom checks.
  auto scrape = CollectFrom({.APIVersion = "4.3.1", .BuildahVersion = "1.\xff"});
  EXPECT_THAT(SampleLines(scrape.samples), ElementsAre(R"(podman_system_api_version{version="4.3.1"} 1)"));
  EXPECT_THAT(scrape.log, ElementsAre("level=debug msg=\"Successfully parsed system data\"",
                                      R"(level=warning msg="Skipping sample with invalid label values" )"
                                      R"(error="label value \"1.\\xff\" is not valid UTF-8" metric=podman_system_buildah_version)"));
}

TEST(SystemCollectorRecordsTest, FailedReadingIsWrappedAndLogged) {
  // Uses the same shared check as the pod collector, with this collector's name for the expected
  // texts.
  testsupport::ExpectFailedReadingWrapped<Collector, Status>("system");
}

TEST(SystemCollectorRecordsTest, DescribesItsFamiliesInOrder) {
  testsupport::CapturedLog log;
  // An empty status is enough, because the families are fixed and do not depend on which versions
  // are known.
  auto collector = testsupport::CollectorReading<Collector>(errors::Result<Status>(Status{}), log.log);
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 4u);
  EXPECT_THAT(testsupport::DescNames(descs.descs),
              ElementsAre("podman_system_api_version", "podman_system_buildah_version", "podman_system_conmon_version",
                          "podman_system_runtime_version"));
  std::vector<std::string> helps;
  for (const auto& d : descs.descs) {
    helps.push_back(d->help);
    // All four families carry the version in a label of the same name, since a sample's value can
    // only be a number.
    EXPECT_THAT(d->variableLabels, ElementsAre("version"));
  }
  // Compared word for word, "buildahVer" included: the help text is part of what a scrape returns,
  // so a change to it should be deliberate.
  EXPECT_THAT(helps, ElementsAre("Podman system api version", "Podman system buildahVer version",
                                 "Podman system conmon version", "Podman system runtime version"));
  // Describing must not read from the engine; a collection would have left its summary line here.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::system
