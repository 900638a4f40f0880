/*
 * Runs the volume collector against a fake engine tool and checks samples, log lines and error
 * texts. Each volume gives two samples, an info sample of value 1 and its creation time in
 * seconds, and the info samples of the whole listing come before the times. Errors gain a context
 * at each step on the way up; CollectWithError returns them and Collect logs them.
 */
#include "internal/metrics/collectors/volume/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace corvath::metrics::volume {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using VolumeCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(VolumeCollectorTest, ReportsEveryVolume) {
  engine.Load(CORVATH_FIXTURES "/volume/listing");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_volume_info{driver="local",mount_point="/var/lib/containers/storage/volumes/data1/_data",name="data1"} 1)",
                          R"(podman_volume_info{driver="local",mount_point="",name="cache"} 1)",
                          R"(podman_volume_created_seconds{name="data1"} 1714551630)",
                          R"(podman_volume_created_seconds{name="cache"} 0)"));
  EXPECT_THAT(engine.Calls(), ElementsAre("volume ls --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed volume data\" volumes_count=2"));
}

TEST_F(VolumeCollectorTest, TextListing) {
  // The table has no mount point and no time, so the label stays empty and the creation sample is
  // 0 rather than absent.
  engine.Answer("volume_ls_--format_json", "DRIVER      VOLUME NAME\nlocal       data1\n");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(SampleLines(sink.samples), ElementsAre(R"(podman_volume_info{driver="local",mount_point="",name="data1"} 1)",
                                                     R"(podman_volume_created_seconds{name="data1"} 0)"));
}

TEST_F(VolumeCollectorTest, CreationSampleIsZeroForAnUnsetTime) {
  // The zero time is recognised as an exact instant, not by its whole second: 00:00:00.5 in year 1
  // falls into the same second, -62135596800, yet is reported. 01:00 at +01:00 is the zero instant
  // itself and so gives 0.
  struct Case {
    const char* createdAt;  // nullptr: key absent
    double seconds;
  } cases[] = {
      {"2024-05-01T10:20:30.5+02:00", 1714551630},
      {nullptr, 0},
      {"yesterday", 0},
      // The zero point in time is how the engine writes an unknown time.
      {"0001-01-01T00:00:00Z", 0},
      {"0001-01-01T01:00:00+01:00", 0},
      // Any other early instant is reported as it is.
      {"0001-01-01T00:00:00.5Z", -62135596800},
      {"0001-01-01T00:00:01Z", -62135596799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.createdAt ? c.createdAt : "absent");
    // Doubled braces stand for single ones in the fmt pattern; the second text is not formatted
    // and has plain ones.
    engine.Answer("volume_ls_--format_json",
                  c.createdAt ? fmt::format(R"([{{"Name":"v","Driver":"local","CreatedAt":"{}"}}])", c.createdAt)
                              : R"([{"Name":"v","Driver":"local"}])");
    // A new sink for each case keeps the index below right: sample 0 is the info, sample 1 the
    // time.
    prometheus::VectorSampleSink fresh;
    ASSERT_TRUE(collector->CollectWithError({}, fresh));
    ASSERT_EQ(fresh.samples.size(), 2u);
    EXPECT_EQ(fresh.samples[1].desc->fqName, "podman_volume_created_seconds");
    EXPECT_EQ(fresh.samples[1].value, c.seconds);
  }
}

TEST_F(VolumeCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  // The output is a valid empty listing, so it is the exit status 2 that makes this fail.
  engine.Answer("volume_ls_--format_json", "[]", 2);
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to get volume status: failed to execute podman volume ls command: exit status 2");
  EXPECT_THAT(sink.samples, IsEmpty());

  collector->Collect({}, sink);
  EXPECT_THAT(log.Lines(), ElementsAre("level=error msg=\"Failed to collect volume metrics\" error=\"failed to get "
                                       "volume status: failed to execute podman volume ls command: exit status 2\""));
}

TEST_F(VolumeCollectorTest, DescribesItsFamiliesInOrder) {
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 2u);
  EXPECT_THAT(testsupport::DescNames(descs.descs), ElementsAre("podman_volume_info", "podman_volume_created_seconds"));
  EXPECT_EQ(descs.descs[0]->help, "Volume information");
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("driver", "mount_point", "name"));
  EXPECT_EQ(descs.descs[1]->help, "Volume creation time in unixtime");
  EXPECT_THAT(descs.descs[1]->variableLabels, ElementsAre("name"));
  EXPECT_EQ(collector->Name(), "podman_volume");
}

}  // namespace
}  // namespace corvath::metrics::volume
