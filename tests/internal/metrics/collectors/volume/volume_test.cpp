/*
 * Checks the volume collector from its source to its samples and log lines. The fixture tests put
 * a fake engine command in front, so the command line, its exit status and the parsing take part;
 * most other tests hand over a Status held in memory. In both, the samples come out family by
 * family: the info samples of the volumes first, then their creation times, with the volumes in
 * the order they were read.
 */
#include "internal/metrics/collectors/volume/volume.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/memory_engine.h"

namespace corvath::metrics::volume {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The collector on the engine tool, the fake one here: the command it runs
// and the whole way from its output to samples and log lines.
using VolumeCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(VolumeCollectorTest, ReportsEveryVolume) {
  engine.Load(CORVATH_FIXTURES "/volume/listing");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  // ElementsAre checks the order too: data1 stays before cache, so the volumes are not sorted by
  // name. The empty mount point and the 0 of cache are reported rather than left out.
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_volume_info{driver="local",mount_point="/var/lib/containers/storage/volumes/data1/_data",name="data1"} 1)",
                          R"(podman_volume_info{driver="local",mount_point="",name="cache"} 1)",
                          R"(podman_volume_created_seconds{name="data1"} 1714551630)",
                          R"(podman_volume_created_seconds{name="cache"} 0)"));
  EXPECT_THAT(engine.Calls(), ElementsAre("volume ls --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed volume data\" volumes_count=2"));
}

TEST_F(VolumeCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  // The underscores stand for the spaces of the command line. The output is a valid empty listing,
  // so the exit status 2 alone must make the reading fail.
  engine.Answer("volume_ls_--format_json", "[]", 2);
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "failed to get volume status: failed to execute podman volume ls command: exit status 2");
  EXPECT_THAT(sink.samples, IsEmpty());

}

// The collector on records held in memory, handed to it as the engine hands
// it its source.
testsupport::MemoryScrape CollectFrom(std::vector<Volume> volumes) {
  // The records go in as the collector's finished reading, so neither the tool nor the parser
  // takes part.
  auto scrape = testsupport::CollectInMemory<Collector, Status>(Status{.Volumes = std::move(volumes)});
  // EXPECT and not ASSERT, because an ASSERT needs a function that returns void.
  EXPECT_TRUE(scrape.result);
  return scrape;
}

TEST(VolumeCollectorRecordsTest, ReportsEachFamilyPerVolume) {
  struct Case {
    std::string name;
    std::vector<Volume> volumes;
    std::vector<std::string> samples;
  } cases[] = {
      {"no volumes", {}, {}},
      {"names, drivers and mount points as read; the other fields are not reported",
       {{.Name = "a-volume-name-past-twelve",
         .Driver = "local",
         .MountPoint = "/var/lib/containers/storage/volumes/data1/_data",
         .Created = absl::FromUnixSeconds(1714551630),
         .Scope = "local",
         .Anonymous = true,
         .MountCount = 2,
         .NeedsCopyUp = true,
         .LockNumber = 12},
        {.Name = "cache", .Driver = "local"}},
       {R"(podman_volume_info{driver="local",mount_point="/var/lib/containers/storage/volumes/data1/_data",name="a-volume-name-past-twelve"} 1)",
        R"(podman_volume_info{driver="local",mount_point="",name="cache"} 1)",
        R"(podman_volume_created_seconds{name="a-volume-name-past-twelve"} 1714551630)",
        R"(podman_volume_created_seconds{name="cache"} 0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call copies the case's volumes, so their count is still there for the log line below.
    auto scrape = CollectFrom(c.volumes);
    EXPECT_THAT(SampleLines(scrape.samples), ElementsAreArray(c.samples));
    EXPECT_THAT(testsupport::NotDescribedGauges(scrape), IsEmpty());
    EXPECT_THAT(scrape.log, ElementsAre(fmt::format("level=debug msg=\"Successfully parsed volume data\" "
                                                    "volumes_count={}",
                                                    c.volumes.size())));
  }
}

// The collector has to compare the whole instant with the zero point, not its Unix seconds: half a
// second later is -62135596799.5, which rounds down to -62135596800, the zero point's own second,
// and yet must be reported as that number and not as 0.
TEST(VolumeCollectorRecordsTest, CreationSampleIsZeroForAnUnsetTime) {
  const absl::Time zeroPoint = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  struct Case {
    std::string name;
    std::optional<absl::Time> created;
    double seconds;
  } cases[] = {
      {"whole seconds, rounded down", absl::FromUnixMillis(1714551630500), 1714551630},
      {"unset", std::nullopt, 0},
      // The zero point in time is how the engine writes an unknown time.
      {"the zero point", zeroPoint, 0},
      // Any other early instant is reported as it is.
      {"half a second after it", zeroPoint + absl::Milliseconds(500), -62135596800},
      {"a second after it", zeroPoint + absl::Seconds(1), -62135596799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scrape = CollectFrom({{.Name = "v", .Driver = "local", .Created = c.created}});
    EXPECT_THAT(SampleLines(scrape.samples), ElementsAre(R"(podman_volume_info{driver="local",mount_point="",name="v"} 1)",
                                            fmt::format(R"(podman_volume_created_seconds{{name="v"}} {})", c.seconds)));
  }
}

// The byte 0xff never occurs in UTF-8. It sits in the driver label, which the info family alone
// carries, so the volume "bad" loses that one sample and keeps its creation time, whose sole label
// is the name. The collection as a whole still succeeds, as CollectFrom checks.
TEST(VolumeCollectorRecordsTest, SampleWithInvalidUTF8LabelIsLeftOutWithAWarning) {
  auto scrape = CollectFrom({{.Name = "good", .Driver = "local"}, {.Name = "bad", .Driver = "loc\xff"}});
  EXPECT_THAT(SampleLines(scrape.samples), ElementsAre(R"(podman_volume_info{driver="local",mount_point="",name="good"} 1)",
                                          R"(podman_volume_created_seconds{name="good"} 0)",
                                          R"(podman_volume_created_seconds{name="bad"} 0)"));
  EXPECT_THAT(scrape.log, ElementsAre("level=debug msg=\"Successfully parsed volume data\" volumes_count=2",
                                      R"(level=warning msg="Skipping sample with invalid label values" )"
                                      R"(error="label value \"loc\\xff\" is not valid UTF-8" metric=podman_volume_info)"));
}

TEST(VolumeCollectorRecordsTest, FailedReadingIsWrappedAndLogged) {
  testsupport::ExpectFailedReadingWrapped<Collector, Status>("volume");
}

TEST(VolumeCollectorRecordsTest, DescribesItsFamiliesInOrder) {
  testsupport::CapturedLog log;
  auto collector = testsupport::CollectorReading<Collector>(errors::Result<Status>(Status{}), log.log);
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(descs.descs.size(), 2u);
  EXPECT_THAT(testsupport::DescNames(descs.descs), ElementsAre("podman_volume_info", "podman_volume_created_seconds"));
  EXPECT_EQ(descs.descs[0]->help, "Volume information");
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("driver", "mount_point", "name"));
  EXPECT_EQ(descs.descs[1]->help, "Volume creation time in unixtime");
  EXPECT_THAT(descs.descs[1]->variableLabels, ElementsAre("name"));
  // A collection logs its debug line even for no volumes, so an empty log shows that Describe did
  // not go through one.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::volume
