/*
 * Checks that ReadRestListing turns the service's JSON answer into the same Volume record that
 * defaultParser makes of the tool's output, and that it is stricter about what it accepts. Both
 * sides start from stored fixtures, so the comparison needs no running engine.
 */
#include "internal/metrics/collectors/volume/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace corvath::metrics::volume {
namespace {

using ::testing::HasSubstr;

std::string Rest(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

TEST(VolumeRestTest, GivesTheToolsRecordsForTheSameVolumes) {
  auto rest = ReadRestListing(Rest("volumes_json.json"));
  ASSERT_TRUE(rest) << rest.error().Text();
  auto tool = defaultParser().Parse(Rest("tool/volume_ls.json"));
  ASSERT_TRUE(tool);
  ASSERT_EQ(rest->Volumes.size(), 1u);
  ASSERT_EQ(tool->Volumes.size(), 1u);
  const Volume& got = rest->Volumes[0];
  const Volume& want = tool->Volumes[0];
  // The literal name pins the fixture; without it two equally wrong readings would agree.
  EXPECT_EQ(got.Name, "corvath-data");
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Driver, want.Driver);
  EXPECT_EQ(got.MountPoint, want.MountPoint);
  // Two unset times would compare equal, so the time must be there first.
  ASSERT_TRUE(got.Created.has_value());
  EXPECT_EQ(got.Created, want.Created);
  EXPECT_EQ(got.Scope, want.Scope);
  EXPECT_EQ(got.Anonymous, want.Anonymous);
  EXPECT_EQ(got.MountCount, want.MountCount);
  EXPECT_EQ(got.NeedsCopyUp, want.NeedsCopyUp);
  EXPECT_EQ(got.LockNumber, want.LockNumber);
}

TEST(VolumeRestTest, AnswersThatAreNotJSONFail) {
  const std::string table = "DRIVER      VOLUME NAME\nlocal       corvath-data\n";
  ASSERT_EQ(defaultParser().Parse(table)->Volumes.size(), 1u);
  // The tool's parser takes empty output and the table; here both are errors, as is a JSON object
  // in place of the array.
  for (std::string answer : {std::string(""), std::string("{}"), table}) {
    auto status = ReadRestListing(answer);
    ASSERT_FALSE(status) << answer;
    EXPECT_THAT(status.error().Text(), HasSubstr("failed to parse volume listing"));
  }
  auto none = ReadRestListing("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Volumes.empty());
}

}  // namespace
}  // namespace corvath::metrics::volume
