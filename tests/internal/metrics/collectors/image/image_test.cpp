/*
 * Checks the image collector against a scripted podman: a test sets what the images command prints
 * and its exit status, runs a collection, and compares the samples and log lines as text. Load
 * takes the answer from a fixture directory, Answer gives it inline, and either has to come before
 * the collection. CollectWithError returns a failure to its caller, while Collect has no result
 * and logs the failure instead.
 */
#include "internal/metrics/collectors/image/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace corvath::metrics::image {
namespace {

using testsupport::SampleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ImageCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;

TEST_F(ImageCollectorTest, ReportsEveryImage) {
  engine.Load(CORVATH_FIXTURES "/image/three_images");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  // Three images in three families make nine samples, grouped by family and not by image. Only the
  // info family carries digest and parent_id, so the other two keep to the three shared labels.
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
  // One podman call must serve all three families.
  EXPECT_THAT(engine.Calls(), ElementsAre("images --format json"));
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed image data\" images_count=3"));
}

TEST_F(ImageCollectorTest, EmptyListingReportsNothing) {
  engine.Answer("images_--format_json", "");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  EXPECT_THAT(sink.samples, IsEmpty());
  // A listing without images is a success, and the debug line is still written, with a count of 0.
  EXPECT_THAT(log.Lines(), ElementsAre("level=debug msg=\"Successfully parsed image data\" images_count=0"));
}

// The first instant of year 1 is reported as 0, whether given as text or as its Unix seconds,
// -62135596800. The match is on the exact instant: half a second later is -62135596799.5, which no
// longer matches and is rounded down to -62135596800. Cutting towards zero would give -62135596799
// instead.
TEST_F(ImageCollectorTest, ZeroPointInTimeGivesACreationSampleOfZero) {
  engine.Answer("images_--format_json", R"([{"Id":"text","Created":"0001-01-01T00:00:00Z"},
                                            {"Id":"number","Created":-62135596800},
                                            {"Id":"later","Created":"0001-01-01T00:00:00.5Z"},
                                            {"Id":"modern","Created":1700000000}])");
  ASSERT_TRUE(collector->CollectWithError({}, sink));
  std::vector<std::string> created;
  for (const auto& line : SampleLines(sink.samples)) {
    if (line.starts_with("podman_image_created_seconds")) created.push_back(line);
  }
  EXPECT_THAT(created, ElementsAre(R"(podman_image_created_seconds{id="text",repository="",tag=""} 0)",
                                   R"(podman_image_created_seconds{id="number",repository="",tag=""} 0)",
                                   R"(podman_image_created_seconds{id="later",repository="",tag=""} -62135596800)",
                                   R"(podman_image_created_seconds{id="modern",repository="",tag=""} 1700000000)"));
}

TEST_F(ImageCollectorTest, FailedListingIsAnErrorWithItsContexts) {
  // The output is valid JSON, so it is the exit status alone that makes the collection fail.
  engine.Answer("images_--format_json", "[]", 125);
  auto result = collector->CollectWithError({}, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "failed to get image status: failed to execute podman images command: exit status 125");
  EXPECT_THAT(sink.samples, IsEmpty());

  collector->Collect({}, sink);
  EXPECT_THAT(sink.samples, IsEmpty());
  // A single line after two failed runs: CollectWithError leaves the logging to its caller, and
  // Collect logs once.
  EXPECT_THAT(log.Lines(), ElementsAre("level=error msg=\"Failed to collect image metrics\" error=\"failed to get "
                                       "image status: failed to execute podman images command: exit status 125\""));
}

TEST_F(ImageCollectorTest, DescribesItsFamiliesInOrder) {
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  ASSERT_EQ(descs.descs.size(), 3u);
  // The families are described in the same order in which their samples are sent.
  EXPECT_THAT(testsupport::DescNames(descs.descs),
              ElementsAre("podman_image_info", "podman_image_size", "podman_image_created_seconds"));
  EXPECT_EQ(descs.descs[0]->help, "Image information");
  EXPECT_THAT(descs.descs[0]->variableLabels, ElementsAre("id", "repository", "tag", "digest", "parent_id"));
  EXPECT_EQ(descs.descs[1]->help, "Image size");
  EXPECT_EQ(descs.descs[2]->help, "Image creation time in seconds since epoch");
  EXPECT_THAT(descs.descs[2]->variableLabels, ElementsAre("id", "repository", "tag"));
  EXPECT_EQ(collector->Name(), "podman_image");
}

}  // namespace
}  // namespace corvath::metrics::image
