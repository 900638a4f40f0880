/*
 * Runs the system collector against a fake engine tool and looks at what leaves it: samples in the
 * sink, log lines and the error text. CollectWithError hands an error back to the caller, while
 * Collect logs it instead. Each version is carried in a label of a sample whose value is 1, and a
 * version without text gives no sample.
 */
#include "internal/metrics/collectors/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace corvath::metrics::system {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using SystemCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(SystemCollectorTest, ReportsTheFourVersions) {
  engine.Load(CORVATH_FIXTURES "/system/info");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_system_api_version{version="4.3.1"} 1)",
                          R"(podman_system_buildah_version{version="1.28.2"} 1)",
                          R"(podman_system_conmon_version{version="2.1.6"} 1)",
                          R"(podman_system_runtime_version{version="runc version 1.1.5+ds1"} 1)"));
  // All four versions come from a single command.
  EXPECT_THAT(engine.Calls(), ElementsAre("system info --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed system data\""));
}

TEST_F(SystemCollectorTest, MissingVersionsGiveNoSamples) {
  engine.Answer("system_info_--format_json", R"({"host":"box","version":{"APIVersion":"4.3.1"}})");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(SampleLines(sink.samples), ElementsAre(R"(podman_system_api_version{version="4.3.1"} 1)"));

  engine.Answer("system_info_--format_json", "null");
  // The shared sink still holds the sample of the first collection, so the null answer is
  // collected into an empty one.
  prometheus::VectorSampleSink none;
  ASSERT_TRUE(collector->CollectWithError({}, none));
  EXPECT_THAT(none.samples, IsEmpty());
}

TEST_F(SystemCollectorTest, FailuresCarryTheirContexts) {
  // No answer has been loaded yet, so the fake tool ends with exit status 125.
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to get system status: failed to execute podman system info command: exit status 125");

  // The parser and the status step both name the parse: the text says it twice.
  engine.Answer("system_info_--format_json", "[]");
  result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(),
              StartsWith("failed to get system status: failed to parse system output: failed to parse system output: "));
  // Both failed collections were given the same sink, so this covers the two of them.
  EXPECT_THAT(sink.samples, IsEmpty());

  collector->Collect({}, sink);
  auto lines = log.Lines();
  // The two CollectWithError calls before Collect leave no line at this level, which is why
  // exactly one is expected.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("level=error msg=\"Failed to collect system metrics\" error=\"failed to get system "
                                   "status: failed to parse system output: failed to parse system output: "));
}

TEST_F(SystemCollectorTest, DescribesItsFamiliesInOrder) {
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 4u);
  EXPECT_THAT(testsupport::DescNames(descs.descs),
              ElementsAre("podman_system_api_version", "podman_system_buildah_version", "podman_system_conmon_version",
                          "podman_system_runtime_version"));
  std::vector<std::string> helps;
  for (const auto& d : descs.descs) {
    helps.push_back(d->help);
    EXPECT_THAT(d->variableLabels, ElementsAre("version"));
  }
  // "buildahVer" is the text exposed in the HELP line, which the test of the whole binary expects
  // too.
  EXPECT_THAT(helps, ElementsAre("Podman system api version", "Podman system buildahVer version",
                                 "Podman system conmon version", "Podman system runtime version"));
  EXPECT_EQ(collector->Name(), "podman_system");
}

}  // namespace
}  // namespace corvath::metrics::system
