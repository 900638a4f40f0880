/*
 * Holds the reader of REST answers against the parser of the tool's output: for the same images
 * both must give equal records. The second test pins where they differ, as the REST reader refuses
 * text that the tool's parser accepts.
 */
#include "internal/metrics/collectors/image/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/process.h"

namespace corvath::metrics::image {
namespace {

using ::testing::HasSubstr;

std::string Rest(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

TEST(ImageRestTest, GivesTheToolsRecordsForTheSameImages) {
  auto rest = ReadRestListing(Rest("images_json.json"));
  ASSERT_TRUE(rest) << rest.error().Text();
  auto tool = NewParser()->Parse(Rest("tool/images.json"));
  ASSERT_TRUE(tool);
  // The loop below looks up only the tool's IDs, so equal counts are needed to notice an extra
  // REST image. Matching by ID leaves the order free.
  ASSERT_EQ(rest->Images.size(), 2u);
  ASSERT_EQ(rest->Images.size(), tool->Images.size());
  for (const Image& want : tool->Images) {
    auto got = std::find_if(rest->Images.begin(), rest->Images.end(), [&](const Image& i) { return i.ID == want.ID; });
    ASSERT_NE(got, rest->Images.end()) << want.ID;
    EXPECT_EQ(got->ParentID, want.ParentID);
    EXPECT_EQ(got->Repository, want.Repository);
    EXPECT_EQ(got->Tag, want.Tag);
    EXPECT_EQ(got->Digest, want.Digest);
    EXPECT_EQ(got->Names, want.Names);
    EXPECT_EQ(got->Size, want.Size);
    // Without this, two readers that both left the size at 0 would agree.
    EXPECT_GT(got->Size, 0);
    EXPECT_EQ(got->SharedSize, want.SharedSize);
    EXPECT_EQ(got->VirtualSize, want.VirtualSize);
    EXPECT_EQ(got->Containers, want.Containers);
    // Two unset times would compare equal, so presence is checked first.
    ASSERT_TRUE(got->Created.has_value());
    EXPECT_EQ(got->Created, want.Created);
  }
}

TEST(ImageRestTest, AnswersThatAreNotJSONFail) {
  const std::string table = "REPOSITORY  TAG  IMAGE ID  CREATED  SIZE\nlocalhost/busybox  latest  b87f9fb7d119  1m  2MB\n";
  // Shows that the table is readable for the tool's parser, so its failure below is down to the
  // REST reader.
  ASSERT_EQ(NewParser()->Parse(table)->Images.size(), 1u);
  for (std::string answer : {std::string(""), std::string("{\"Id\":\"x\"}"), table}) {
    auto status = ReadRestListing(answer);
    ASSERT_FALSE(status) << answer;
    EXPECT_THAT(status.error().Text(), HasSubstr("failed to parse image listing"));
  }
}

}  // namespace
}  // namespace corvath::metrics::image
