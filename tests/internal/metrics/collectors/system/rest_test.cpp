/*
 * Checks that the service's information answer gives the same version texts as the tool's output,
 * and that answers of another kind are refused.
 */
#include "internal/metrics/collectors/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace corvath::metrics::system {
namespace {

std::string Rest(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

TEST(SystemRestTest, GivesTheToolsVersions) {
  auto rest = ReadRestInfo(Rest("info.json"));
  ASSERT_TRUE(rest) << rest.error().Text();
  auto tool = defaultParser().Parse(Rest("tool/system_info.json"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(rest->APIVersion, "4.3.1");
  EXPECT_EQ(rest->APIVersion, tool->APIVersion);
  EXPECT_EQ(rest->BuildahVersion, tool->BuildahVersion);
  EXPECT_EQ(rest->ConmonVersion, tool->ConmonVersion);
  EXPECT_EQ(rest->RuntimeVersion, tool->RuntimeVersion);
  // The comparison above would also hold if neither side had found a runtime version.
  EXPECT_FALSE(rest->RuntimeVersion.empty());
}

TEST(SystemRestTest, AnswersThatAreNotJSONFail) {
  // "[]" is well-formed JSON but no object, so it is refused like the plain error message.
  for (std::string answer : {"", "[]", "Error: cannot connect"}) EXPECT_FALSE(ReadRestInfo(answer)) << answer;
}

}  // namespace
}  // namespace corvath::metrics::system
