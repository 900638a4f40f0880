/*
 * Checks how the engine tool's network listing, as JSON or as a text table, becomes Network
 * records. Each case is parsed, flattened by Describe into one line per network and compared in
 * order; the last test calls the reader of a single table line directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/metrics/collectors/network/network.h"

namespace corvath::metrics::network {
namespace {

using ::testing::ElementsAreArray;

// id|name|driver|interface|labels|created|ipv6,internal,dns
std::string Describe(const Network& n) {
  // The :d format prints the three flags as 0 or 1. A missing creation time shows as "unset",
  // apart from Unix second 0.
  return fmt::format("{}|{}|{}|{}|{}|{}|{:d},{:d},{:d}", n.ID, n.Name, n.Driver, n.Interface, n.Labels,
                     n.Created ? std::to_string(absl::ToUnixSeconds(*n.Created)) : "unset", n.IPv6Enabled,
                     n.Internal, n.DNSEnabled);
}

// The "cni-" prefix is matched by case and removed once, so "cni-cni-x" keeps "cni-x" and a bare
// "cni-" leaves nothing. A creation time of 10:20:30.5+02:00 is 08:20:30.5 UTC, hence 1714551630;
// the same value given as a number stays unset, unlike for images.
TEST(NetworkParserTest, ReadsListings) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> networks;
  } cases[] = {
      {"empty array", "[]", {}},
      {"no output at all", "", {}},
      {"null listing and null element", "null", {}},
      {"null element", "[null]", {"|||||unset|0,0,0"}},
      {"interface names lose one leading cni-",
       R"([{"id":"a","network_interface":"cni-podman1"},{"id":"b","network_interface":"podman0"},
           {"id":"c","network_interface":"cni-"},{"id":"d","network_interface":"CNI-x"},
           {"id":"e","network_interface":"cni-cni-x"}])",
       {"a|||podman1||unset|0,0,0", "b|||podman0||unset|0,0,0", "c|||||unset|0,0,0", "d|||CNI-x||unset|0,0,0",
        "e|||cni-x||unset|0,0,0"}},
      {"labels are never read", R"([{"id":"a","name":"n","driver":"bridge","labels":{"team":"db"}}])",
       {"a|n|bridge|||unset|0,0,0"}},
      {"capitalised keys are not read", R"([{"Id":"a","Name":"n","Driver":"bridge"}])", {"|||||unset|0,0,0"}},
      {"flags must be booleans",
       R"([{"id":"a","ipv6_enabled":"true","internal":1,"dns_enabled":true},{"id":"b","ipv6_enabled":true}])",
       {"a|||||unset|0,0,1", "b|||||unset|1,0,0"}},
      {"created is a text only",
       R"([{"id":"a","created":"2024-05-01T10:20:30.5+02:00"},{"id":"b","created":1714551630},
           {"id":"c","created":"today"}])",
       {"a|||||1714551630|0,0,0", "b|||||unset|0,0,0", "c|||||unset|0,0,0"}},
      {"whole ID kept", R"([{"id":"2f259bab93aaaf2f7a3b"}])", {"2f259bab93aaaf2f7a3b|||||unset|0,0,0"}},
      {"array with a non-object element", R"([{"id":"a","name":"n","driver":"bridge"},[]])", {}},
      {"text table",
       "NETWORK ID    NAME        DRIVER\n"
       "2f259bab93aa  podman      bridge\n"
       "c0ffee000000  backend\n"
       "  deadbeef0000  \t macvlan-net   macvlan  extra\n",
       {"2f259bab93aa|podman|bridge|||unset|0,0,0", "deadbeef0000|macvlan-net|macvlan|||unset|0,0,0"}},
  };
  // In the text table, fields are split at runs of spaces and tabs, and those after the third are
  // ignored. The "backend" row has only two and is left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = defaultParser().Parse(c.output);
    // Parsing succeeds in every case, even for the listing with a non-object element, which just
    // comes back empty.
    ASSERT_TRUE(status);
    std::vector<std::string> got;
    for (const auto& n : status->Networks) got.push_back(Describe(n));
    EXPECT_THAT(got, ElementsAreArray(c.networks));
  }
}

// The error belongs to the single line; Parse leaves such a row out and still succeeds.
TEST(NetworkParserTest, TextLineNeedsThreeFields) {
  auto net = parseNetworkLine("c0ffee000000  backend");
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().Text(), "insufficient fields in network line");
}

}  // namespace
}  // namespace corvath::metrics::network
