/*
 * Compares the pod that the service reports with the one that the tool reports, using fixtures of
 * the same pod. Each side is a listing completed by an inspection, since the listing alone need
 * not hold the final field values. The failure test then shows that the service readers are
 * stricter than the tool's parser, which also takes text tables.
 */
#include "internal/metrics/collectors/pod/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace corvath::metrics::pod {
namespace {

using ::testing::HasSubstr;

std::string Rest(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

// Listing then one inspection per pod, from the service and from the tool
// for the same pods (captured together by tests/fixtures/rest/capture.sh).
TEST(PodRestTest, GivesTheToolsRecordsForTheSamePods) {
  auto rest = ReadRestListing(Rest("pods_json.json"));
  ASSERT_TRUE(rest) << rest.error().Text();
  auto tool = defaultParser().Parse(Rest("tool/pod_ls.json"));
  ASSERT_TRUE(tool);
  ASSERT_EQ(rest->Pods.size(), 1u);
  ASSERT_EQ(tool->Pods.size(), 1u);
  Pod& got = rest->Pods[0];
  Pod& want = tool->Pods[0];
  // The inspection fixtures are named after the first twelve characters of the pod's ID, so the
  // listing decides which files are read.
  const std::string shortID = got.ID.substr(0, 12);
  core::JSONParser json;
  // Both inspections write into the listed records through the references above, so they have to
  // run before any field is compared.
  ASSERT_TRUE(ReadRestInspection(json, Rest("pod_" + shortID + ".json"), got));
  ASSERT_TRUE(parseInspectOutput(json, Rest("tool/pod_inspect_" + shortID + ".json"), want));

  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Name, "corvath-pod");
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.InfraID, want.InfraID);
  // Shows that the infra ID was cut to twelve characters; equality alone would also hold for two
  // uncut IDs.
  EXPECT_EQ(got.InfraID.size(), 12u);
  EXPECT_EQ(got.State, "running");
  EXPECT_EQ(got.State, want.State);
  EXPECT_EQ(got.StateValue, want.StateValue);
  EXPECT_EQ(got.Containers, 2);
  EXPECT_EQ(got.Containers, want.Containers);
  // Rules out the case where both times are unset and so compare equal.
  ASSERT_TRUE(got.Created.has_value());
  EXPECT_EQ(got.Created, want.Created);
}

TEST(PodRestTest, AnswersThatAreNotJSONFail) {
  // The tool's text table reads as a listing; from the service it is an error.
  const std::string table = "POD ID        NAME         STATUS   CREATED\n3c035dfc8697  corvath-pod  Running  1 minute ago\n";
  // The tool's parser takes this table, so the failure below cannot be blamed on its layout.
  ASSERT_EQ(defaultParser().Parse(table)->Pods.size(), 1u);
  for (std::string answer : {std::string(""), std::string("{}"), table}) {
    auto status = ReadRestListing(answer);
    ASSERT_FALSE(status) << answer;
    EXPECT_THAT(status.error().Text(), HasSubstr("failed to parse pod listing"));
  }
  Pod pod;
  core::JSONParser json;
  // A plain error message is no JSON, and an array is JSON but no object; an inspection refuses
  // both.
  EXPECT_FALSE(ReadRestInspection(json, "no pod with name or ID x found", pod));
  EXPECT_FALSE(ReadRestInspection(json, "[]", pod));
}

}  // namespace
}  // namespace corvath::metrics::pod
