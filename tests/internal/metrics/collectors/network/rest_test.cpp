/*
 * Reads network listings as the engine's service sends them and holds them against the records
 * that the tool's parser gets for the same networks. The fixture pair is compared field by field,
 * with the tool's reading as the expected side. The second test covers the point where the two
 * readers differ: a text table is a listing to the tool's parser but an error to ReadRestListing.
 */
#include "internal/metrics/collectors/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/process.h"

namespace corvath::metrics::network {
namespace {

using ::testing::HasSubstr;

std::string Rest(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

TEST(NetworkRestTest, GivesTheToolsRecordsForTheSameNetworks) {
  auto rest = ReadRestListing(Rest("networks_json.json"));
  ASSERT_TRUE(rest) << rest.error().Text();
  auto tool = defaultParser().Parse(Rest("tool/network_ls.json"));
  ASSERT_TRUE(tool);
  ASSERT_EQ(rest->Networks.size(), 2u);
  ASSERT_EQ(rest->Networks.size(), tool->Networks.size());
  // Records are paired by ID, so the two listings may come in different orders.
  for (const Network& want : tool->Networks) {
    auto got = std::find_if(rest->Networks.begin(), rest->Networks.end(),
                            [&](const Network& n) { return n.ID == want.ID; });
    ASSERT_NE(got, rest->Networks.end()) << want.Name;
    EXPECT_EQ(got->Name, want.Name);
    EXPECT_EQ(got->Driver, want.Driver);
    EXPECT_EQ(got->Interface, want.Interface);
    EXPECT_EQ(got->Labels, want.Labels);
    // Two unset times would compare equal, so this makes sure a time was read at all before the
    // values are compared.
    ASSERT_TRUE(got->Created.has_value());
    EXPECT_EQ(got->Created, want.Created);
    EXPECT_EQ(got->IPv6Enabled, want.IPv6Enabled);
    EXPECT_EQ(got->Internal, want.Internal);
    EXPECT_EQ(got->DNSEnabled, want.DNSEnabled);
  }
}

TEST(NetworkRestTest, AnswersThatAreNotJSONFail) {
  const std::string table = "NETWORK ID    NAME         DRIVER\n2f259bab93aa  podman       bridge\n";
  // Proves the table is well formed for the tool's parser, so its refusal in the loop is down to
  // ReadRestListing.
  ASSERT_EQ(defaultParser().Parse(table)->Networks.size(), 1u);
  for (std::string answer : {std::string(""), std::string("{}"), table}) {
    auto status = ReadRestListing(answer);
    ASSERT_FALSE(status) << answer;
    EXPECT_THAT(status.error().Text(), HasSubstr("failed to parse network listing"));
  }
}

}  // namespace
}  // namespace corvath::metrics::network
