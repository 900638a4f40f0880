/*
 * Checks the way from image records to metric samples, first through a fake engine tool and then
 * on records held in memory. The fixture tests prepare the tool's answer, run CollectWithError
 * into a sink and compare samples, tool calls and log lines. The in-memory tests go through
 * CollectFrom, which wraps the records in a Status and returns a scrape with its result, samples
 * and log. Samples are compared as text lines in order, so a change to family order, label order
 * or number format fails here.
 */
#include "internal/metrics/collectors/image/image.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/memory_engine.h"

namespace corvath::metrics::image {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The collector on the engine tool, the fake one here: the command it runs
// and the whole way from its output to samples and log lines.
using ImageCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(ImageCollectorTest, ReportsEveryImage) {
  engine.Load(CORVATH_FIXTURES "/image/three_images");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  // Samples come grouped by family, and within a family in listing order, so the nine lines are
  // three info, three size and three creation samples. The second image shows a registry port
  // landing in the tag: the name is split at its first colon, which leaves "localhost" as the
  // repository and "5000/team/app:v1" as the tag.
  EXPECT_THAT(
      SampleLines(sink.samples),
      ElementsAre(
          R"(podman_image_info{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest",digest="sha256:e7d88de73db3d3fd9b2d63aa7f447a10fd0220b7cbf39803c803f2af9ba256b3",parent_id=""} 1)",
          R"(podman_image_info{id="3b418d7b466a",repository="localhost",tag="5000/team/app:v1",digest="sha256:1111111111111111111111111111111111111111111111111111111111111111",parent_id="9c6f07244728"} 1)",
          R"(podman_image_info{id="dangling0001",repository="",tag="",digest="sha256:2222222222222222222222222222222222222222222222222222222222222222",parent_id=""} 1)",
          R"(podman_image_size{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest"} 7654321)",
          R"(podman_image_size{id="3b418d7b466a",repository="localhost",tag="5000/team/app:v1"} 12000000)",
          R"(podman_image_size{id="dangling0001",repository="",tag=""} 512)",
          R"(podman_image_created_seconds{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest"} 1700000000)",
          R"(podman_image_created_seconds{id="3b418d7b466a",repository="localhost",tag="5000/team/app:v1"} 1709283600)",
          R"(podman_image_created_seconds{id="dangling0001",repository="",tag=""} 0)"));
  // The single expected call also pins that all three families are fed from one listing; a second
  // run of the tool would fail this line.
  EXPECT_THAT(engine.Calls(), ElementsAre("images --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed image data\" images_count=3"));
}

// The answer's output is a valid empty listing, so only the exit status 125 can cause the failure.
// The error text reads from the outermost context inwards to the exit status.
TEST_F(ImageCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  engine.Answer("images_--format_json", "[]", 125);
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "failed to get image status: failed to execute podman images command: exit status 125");
  // A failed listing must leave the sink untouched, with no partial samples.
  EXPECT_THAT(sink.samples, IsEmpty());

}

// The collector on records held in memory, handed to it as the engine hands
// it its source.
testsupport::MemoryScrape CollectFrom(std::vector<Image> images) {
  auto scrape = testsupport::CollectInMemory<Collector, Status>(Status{.Images = std::move(images)});
  // A non-fatal check, because the fatal ASSERT macros return without a value and so don't compile
  // in a function that returns a scrape.
  EXPECT_TRUE(scrape.result);
  return scrape;
}

// The first image gives each field a value of its own. Names, SharedSize, VirtualSize and
// Containers are filled but have no place in the expected lines. IDs of 64 characters are cut to
// twelve, while "dangling0001" has exactly twelve and stays whole. An image without a creation
// time still gets a creation sample, with value 0.
TEST(ImageCollectorRecordsTest, ReportsEachFamilyPerImage) {
  // Midnight UTC on 1 January of year 1, which is Unix second -62135596800. The "zero" case
  // reports 0 for this exact instant, but "early", half a second later, reports -62135596800:
  // -62135596799.5 is rounded down, where cutting towards zero would give -62135596799.
  const absl::Time zeroPoint = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  struct Case {
    std::string name;
    std::vector<Image> images;
    std::vector<std::string> samples;
  } cases[] = {
      {"no images", {}, {}},
      {"image and parent IDs are cut to twelve, the rest is as read",
       {{.ID = "9c6f0724472873bb50a2ae67a9e7adcb57673a183cea8b06eb778dca859181b5",
         .ParentID = "3b418d7b466ac6275a6bfcb0c86fbe4422ff6ea0af444a294f82d3bf5173ce74",
         .Repository = "docker.io/library/alpine",
         .Tag = "latest",
         .Digest = "sha256:e7d88de73db3d3fd9b2d63aa7f447a10fd0220b7cbf39803c803f2af9ba256b3",
         .Names = {"docker.io/library/alpine:latest"},
         .Size = 7654321,
         .SharedSize = 5,
         .VirtualSize = 9,
         .Containers = 2,
         .Created = absl::FromUnixSeconds(1700000000)},
        {.ID = "dangling0001", .Size = 512}},
       {R"(podman_image_info{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest",digest="sha256:e7d88de73db3d3fd9b2d63aa7f447a10fd0220b7cbf39803c803f2af9ba256b3",parent_id="3b418d7b466a"} 1)",
        R"(podman_image_info{id="dangling0001",repository="",tag="",digest="",parent_id=""} 1)",
        R"(podman_image_size{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest"} 7654321)",
        R"(podman_image_size{id="dangling0001",repository="",tag=""} 512)",
        R"(podman_image_created_seconds{id="9c6f07244728",repository="docker.io/library/alpine",tag="latest"} 1700000000)",
        R"(podman_image_created_seconds{id="dangling0001",repository="",tag=""} 0)"}},
      // The zero point in time is how the engine writes an unknown time;
      // any other instant is reported in whole seconds, rounded down.
      {"creation times",
       {{.ID = "zero", .Created = zeroPoint}, {.ID = "early", .Created = zeroPoint + absl::Milliseconds(500)},
        {.ID = "fraction", .Created = absl::FromUnixMillis(1709283600900)}},
       {R"(podman_image_info{id="zero",repository="",tag="",digest="",parent_id=""} 1)",
        R"(podman_image_info{id="early",repository="",tag="",digest="",parent_id=""} 1)",
        R"(podman_image_info{id="fraction",repository="",tag="",digest="",parent_id=""} 1)",
        R"(podman_image_size{id="zero",repository="",tag=""} 0)", R"(podman_image_size{id="early",repository="",tag=""} 0)",
        R"(podman_image_size{id="fraction",repository="",tag=""} 0)",
        R"(podman_image_created_seconds{id="zero",repository="",tag=""} 0)",
        R"(podman_image_created_seconds{id="early",repository="",tag=""} -62135596800)",
        R"(podman_image_created_seconds{id="fraction",repository="",tag=""} 1709283600)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scrape = CollectFrom(c.images);
    EXPECT_THAT(SampleLines(scrape.samples), ElementsAreArray(c.samples));
    EXPECT_THAT(testsupport::NotDescribedGauges(scrape), IsEmpty());
    // The debug line is expected in every case, so an empty listing logs images_count=0 while
    // sending no samples.
    EXPECT_THAT(scrape.log, ElementsAre(fmt::format("level=debug msg=\"Successfully parsed image data\" "
                                                    "images_count={}",
                                                    c.images.size())));
  }
}

// The byte 0xff can't occur in valid UTF-8. The repository is a label of all three families, so
// the bad image loses three samples and causes three warnings, while the good one keeps all of its
// own. The logged count stays 2 because it counts records read, not samples sent.
TEST(ImageCollectorRecordsTest, SampleWithInvalidUTF8LabelIsLeftOutWithAWarning) {
  auto scrape =
      CollectFrom({{.ID = "bad", .Repository = "caf\xff", .Tag = "v1", .Size = 1}, {.ID = "good", .Size = 2}});
  EXPECT_THAT(SampleLines(scrape.samples), ElementsAre(R"(podman_image_info{id="good",repository="",tag="",digest="",parent_id=""} 1)",
                                          R"(podman_image_size{id="good",repository="",tag=""} 2)",
                                          R"(podman_image_created_seconds{id="good",repository="",tag=""} 0)"));
  // The value is escaped twice: the error spells the raw byte as \xff inside quotes, then the log
  // line escapes those quotes and that backslash again. The text stops after "metric=" so that
  // each family name can be appended below.
  const std::string skipped =
      R"(level=warning msg="Skipping sample with invalid label values" error="label value \"caf\\xff\" is not valid UTF-8" metric=)";
  EXPECT_THAT(scrape.log, ElementsAre("level=debug msg=\"Successfully parsed image data\" images_count=2",
                                      skipped + "podman_image_info", skipped + "podman_image_size",
                                      skipped + "podman_image_created_seconds"));
}

// The network collector's tests use the same helper with their own types and the word "network";
// the argument here is the word for this collector.
TEST(ImageCollectorRecordsTest, FailedReadingIsWrappedAndLogged) {
  testsupport::ExpectFailedReadingWrapped<Collector, Status>("image");
}

TEST(ImageCollectorRecordsTest, DescribesItsFamiliesInOrder) {
  testsupport::CapturedLog log;
  auto collector = testsupport::CollectorReading<Collector>(errors::Result<Status>(Status{}), log.log);
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  // Fatal on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(descs.descs.size(), 3u);
  EXPECT_THAT(testsupport::DescNames(descs.descs),
              ElementsAre("podman_image_info", "podman_image_size", "podman_image_created_seconds"));
  EXPECT_EQ(descs.descs[0]->help, "Image information");
  // Digest and parent ID belong to the info family; the size and creation samples carry just the
  // first three labels. The order here is also the order in the sample lines.
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("id", "repository", "tag", "digest", "parent_id"));
  EXPECT_EQ(descs.descs[1]->help, "Image size");
  EXPECT_EQ(descs.descs[2]->help, "Image creation time in seconds since epoch");
  EXPECT_THAT(descs.descs[2]->variableLabels, ElementsAre("id", "repository", "tag"));
  // Describing must stay silent, unlike a collection, which logs its image count.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::image
