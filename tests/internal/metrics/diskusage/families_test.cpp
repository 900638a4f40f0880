// What a scrape serves of a disk-usage reading, and the container sizes it fills.
#include "internal/metrics/diskusage/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/log_capture.h"

namespace corvath::metrics::diskusage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each size is filled on its own: the first container has RootfsSize 7 and keeps it against the
// reading's 100, while its missing RwSize becomes 10.
TEST(DiskUsageFamilies, FillsOnlyTheSizesTheInspectionLeftUnknown) {
  const std::string whole = "aaaabbbbccccdddd" + std::string(48, '0');
  // The reading may hold a whole ID of 64 digits (16 + 48) or its first 12 only, and both must
  // find their container.
  Usage usage{.Containers = {{.ID = whole, .Name = "exact", .RWSize = 10, .RootFSSize = 100},
                             {.ID = "123456789012", .Name = "tool", .RWSize = 20}}};
  container::Status status;
  status.Containers = {
      {.ID = whole, .RootfsSize = 7},                         // the inspection's size stays
      {.ID = "123456789012" + std::string(52, 'f')},          // the tool's short ID
      {.ID = "999999999999" + std::string(52, 'f')},          // not in the reading
  };
  FillSizes(status, usage);
  EXPECT_EQ(status.Containers[0].RwSize, 10);
  EXPECT_EQ(status.Containers[0].RootfsSize, 7);
  EXPECT_EQ(status.Containers[1].RwSize, 20);
  EXPECT_EQ(status.Containers[1].RootfsSize, std::nullopt);  // the tool's table has none
  // A container the reading lacks stays unset; a 0 would claim a known size.
  EXPECT_EQ(status.Containers[2].RwSize, std::nullopt);
  EXPECT_EQ(status.Containers[2].RootfsSize, std::nullopt);
}

// Sends one part's families into a sink and gives the samples as lines in the order sent. The log
// is there because Send takes one; its lines are not looked at.
std::vector<std::string> Served(const Families& families, const Latest& latest) {
  testsupport::CapturedLog log{logger::Level::Debug};
  prometheus::VectorSampleSink sink;
  families.Send(latest, sink, log.log);
  return testsupport::SampleLines(sink.samples);
}

TEST(DiskUsageFamilies, ServeTheReadingOfTheKindsReadAndItsTimes) {
  auto reading = std::make_shared<Reading>();
  reading->usage = {
      .Volumes = {{.Name = "data", .Size = 5000000}, {.Name = "unknown"}},
      .Images = {{.ID = std::string(64, 'a'), .Repository = "localhost/app", .Tag = "1", .SharedSize = 0,
                  .UniqueSize = 2000, .Containers = 3},
                 // the same image twice under the same labels is one series
                 {.ID = std::string(64, 'a'), .Repository = "localhost/app", .Tag = "1", .SharedSize = 0,
                  .UniqueSize = 2000, .Containers = 3}},
  };
  // The duration of 1500 ms must come out as 1.5 seconds, and the time point as its Unix seconds.
  const Latest latest{.reading = reading,
                      .lastDuration = std::chrono::milliseconds(1500),
                      .lastSuccess = clock::TimePoint{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))}};
  using Part = Families::Part;
  // The volume "unknown" has no size and so gets no sample.
  EXPECT_THAT(Served(Families(Part::Volumes), latest),
              ElementsAre(R"(podman_volume_size_bytes{name="data"} 5000000)"));
  // The ID label is cut to 12 digits. A shared size of 0 is a known size and is therefore sent.
  EXPECT_THAT(Served(Families(Part::Images), latest),
              ElementsAre(R"(podman_image_shared_size_bytes{id="aaaaaaaaaaaa",repository="localhost/app",tag="1"} 0)",
                          R"(podman_image_unique_size_bytes{id="aaaaaaaaaaaa",repository="localhost/app",tag="1"} 2000)",
                          R"(podman_image_containers{id="aaaaaaaaaaaa",repository="localhost/app",tag="1"} 3)"));
  // The times are a part of their own, so a scrape for the volumes alone can leave them out.
  EXPECT_THAT(Served(Families(Part::Times), latest),
              ElementsAre("podman_disk_usage_duration_seconds 1.5",
                          "podman_disk_usage_last_success_timestamp_seconds 1700000000"));
  // Before the first reading ended, or with none fresh enough: no samples.
  for (Part part : {Part::Volumes, Part::Images, Part::Times}) EXPECT_THAT(Served(Families(part), Latest{}), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::diskusage
