/*
 * Feeds raw tool output to the pod parser and compares the records as single lines of text. A
 * listing is read as JSON or, failing that, as a text table, and both ways end in the same Pod
 * records. A separate step, parseInspectOutput, then overwrites some fields of a listed pod from
 * its inspection. The tests pin down which malformed values are dropped quietly and which make the
 * reading fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/metrics/collectors/pod/parser.h"

namespace corvath::metrics::pod {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// id|name|infra|state|stateValue|containers|created (Unix seconds or "unset")
std::string Describe(const Pod& p) {
  // ToUnixSeconds rounds down, so a creation time of 1700000000.7 shows as 1700000000. An unset
  // time prints as a word, which keeps it apart from a time of 0.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", p.ID, p.Name, p.InfraID, p.State, p.StateValue, p.Containers,
                     p.Created ? std::to_string(absl::ToUnixSeconds(*p.Created)) : "unset");
}

// Goes through the whole parser and keeps the order of the listing, so the cases check the order
// of the pods as well as their fields.
std::vector<std::string> ParseAll(std::string_view output) {
  auto status = defaultParser().Parse(output);
  EXPECT_TRUE(status.has_value());
  std::vector<std::string> pods;
  for (const auto& p : status->Pods) pods.push_back(Describe(p));
  return pods;
}

// Status words are lowercased before the state table is asked: "STOPPED" becomes stopped with 6,
// while "Dead" is kept as dead with -1. A status that is missing or is a number leaves the state
// blank and its value at 0, not -1. A container list gives its length even beside a count, so
// three entries and a count of 5 give 3; without a list, a count of 2.9 becomes 2.
TEST(PodParserTest, ReadsListings) {
  struct Case {
    std::string name;
    // Creation times may be RFC 3339 text or a number of seconds. 10:00:00.5 at +01:00 is 09:00
    // UTC, hence 1709283600, and a blank in place of the T leaves the time unset. A number too
    // large for a time, 1e300, ends at the largest 64-bit value.
    std::string output;
    // For text tables the infra ID and container columns are not read: the web row lists 2
    // containers and still yields 0. Header, blank line and the two-word row give no pod, and tabs
    // and a trailing carriage return count as white space.
    std::vector<std::string> pods;
  } cases[] = {
      {"empty array", "[]", {}},
      {"no output at all", "", {}},
      {"null listing", "null", {}},
      {"null element is an empty pod", "[null]", {"||||0|0|unset"}},
      {"status words use the state table",
       R"([{"Id":"a","Status":"Running"},{"Id":"b","Status":"Degraded"},{"Id":"c","Status":"Dead"},
           {"Id":"d"},{"Id":"e","Status":4},{"Id":"f","Status":"STOPPED"}])",
       {"a|||running|4|0|unset", "b|||degraded|5|0|unset", "c|||dead|-1|0|unset", "d||||0|0|unset",
        "e||||0|0|unset", "f|||stopped|6|0|unset"}},
      {"container list wins over the count",
       R"([{"Id":"a","Containers":[{},{},{}],"NumberOfContainers":5},{"Id":"b","NumberOfContainers":2.9},
           {"Id":"c","Containers":"x","NumberOfContainers":2},{"Id":"d","NumberOfContainers":"7"}])",
       {"a||||0|3|unset", "b||||0|2|unset", "c||||0|2|unset", "d||||0|0|unset"}},
      {"creation times",
       R"([{"Id":"a","Created":"2024-03-01T10:00:00.5+01:00"},{"Id":"b","Created":1700000000.7},
           {"Id":"c","Created":"yesterday"},{"Id":"d","Created":true},{"Id":"e","Created":"2024-04-02T08:30:00Z"},
           {"Id":"f","Created":"2024-04-02 08:30:00Z"},{"Id":"g","Created":1e300},
           {"Id":"h","Created":"0001-01-01T00:00:00Z"},{"Id":"i","Created":-62135596800}])",
       {"a||||0|0|1709283600", "b||||0|0|1700000000", "c||||0|0|unset", "d||||0|0|unset",
        "e||||0|0|1712046600", "f||||0|0|unset", "g||||0|0|9223372036854775807", "h||||0|0|-62135596800",
        "i||||0|0|-62135596800"}},
      {"keys of other types are absent", R"([{"Id":5,"Name":["web"],"InfraId":null,"Status":"Created"}])",
       {"|||created|0|0|unset"}},
      {"whole IDs are kept", R"([{"Id":"8f3c1a2b4d5e6f708192a3b4c5d6e7f8","InfraId":"5b1e0c3f7a9d2e4f6a8b"}])",
       {"8f3c1a2b4d5e6f708192a3b4c5d6e7f8||5b1e0c3f7a9d2e4f6a8b||0|0|unset"}},
      // One element of the wrong kind spoils the whole JSON reading; none of
      // its pods may survive, and the text reading finds no table in it.
      {"array with a non-object element", R"([{"Id":"a","Name":"web","Status":"Running"},5])", {}},
      {"top-level object is no listing", R"({"Id":"a","Name":"web","Status":"Running"})", {}},
      {"invalid UTF-8 in a string keeps the JSON reading", "[{\"Id\":\"a\",\"Name\":\"w\xff\"}]",
       {"a|w\xEF\xBF\xBD|||0|0|unset"}},
      {"text table",
       "POD ID        NAME   STATUS   CREATED      INFRA ID      # OF CONTAINERS\n"
       "3f2a1b0c9d8e  web  Running  2 hours ago  aa11bb22cc33  2\n"
       "abc web\n"
       "\n"
       "  9a8b7c6d5e4f\tdb\tEXITED  \r\n",
       {"3f2a1b0c9d8e|web||running|4|0|unset", "9a8b7c6d5e4f|db||exited|2|0|unset"}},
      {"text table keeps the bytes as they stand", "abc123  bad\xff  Running\ndef456  good  Running\n",
       {"abc123|bad\xff||running|4|0|unset", "def456|good||running|4|0|unset"}},
      {"text line with an unknown state", "1a2b3c web Sleeping", {"1a2b3c|web||sleeping|-1|0|unset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseAll(c.output), ElementsAreArray(c.pods));
  }
}

TEST(PodParserTest, ParseStampsTheReadingTime) {
  // The stamp must lie between two readings of the clock. Both bounds are inclusive, since
  // neighbouring readings may be equal.
  absl::Time before = absl::Now();
  auto status = defaultParser().Parse("[]");
  ASSERT_TRUE(status);
  EXPECT_GE(status->Timestamp, before);
  EXPECT_LE(status->Timestamp, absl::Now());
}

TEST(PodParserTest, TextLineNeedsThreeFields) {
  auto pod = parsePodLine("abc web");
  ASSERT_FALSE(pod);
  EXPECT_EQ(pod.error().Text(), "insufficient fields in pod line");
  // The third word is the status and later words are ignored, so "Paused" gives state 3 whatever
  // follows it.
  EXPECT_EQ(Describe(parsePodLine("abc web Paused extra fields").value()), "abc|web||paused|3|0|unset");
}

TEST(PodParserTest, StateTable) {
  // The lookup is case-sensitive: "running" is 4 but "Running" is -1. Callers have to lowercase
  // the word first, as the listing parser does.
  std::pair<std::string, int64_t> cases[] = {{"unknown", -1}, {"created", 0}, {"error", 1},  {"exited", 2},
                                             {"paused", 3},   {"running", 4}, {"degraded", 5}, {"stopped", 6},
                                             {"Running", -1}, {"", -1},       {"dead", -1}};
  for (const auto& [word, value] : cases) EXPECT_EQ(getPodStateValue(word), value) << word;
}

// An inspection is laid over a pod that already has its listing values. A key that is missing or
// of the wrong type leaves the listed value alone; the state and name in the inspection are
// ignored. Unlike in a listing, a creation time given as a number is not read.
TEST(PodParserTest, InspectionFillsInfraContainersAndCreation) {
  struct Case {
    std::string name;
    std::string output;
    bool ok;
    // The pod expected afterwards, also when the reading fails. An inspected infra ID is cut to
    // twelve characters, while the listed one, 21 long, stays whole if nothing replaces it.
    std::string pod;
  } cases[] = {
      {"all three keys",
       R"({"InfraContainerID":"5b1e0c3f7a9d2e4f6a8b0c1d3e5f7a9b","Containers":[{},{}],
           "Created":"2024-04-02T08:30:00Z","State":"Exited","Name":"other"})",
       true, "p1|web|5b1e0c3f7a9d|running|4|2|1712046600"},
      {"short infra ID stays whole", R"({"InfraContainerID":"abc"})", true, "p1|web|abc|running|4|7|1709283600"},
      {"unreadable or wrong-typed keys keep the listing values",
       R"({"InfraContainerID":12,"Containers":3,"Created":"soon"})", true,
       "p1|web|listedinfra0123456789|running|4|7|1709283600"},
      {"the zero point in time replaces the listing's", R"({"Created":"0001-01-01T00:00:00Z"})", true,
       "p1|web|listedinfra0123456789|running|4|7|-62135596800"},
      {"a number creation time is not read", R"({"Created":1700000000})", true,
       "p1|web|listedinfra0123456789|running|4|7|1709283600"},
      {"null sets nothing", "null", true, "p1|web|listedinfra0123456789|running|4|7|1709283600"},
      {"array is not an object", R"([{"InfraContainerID":"5b1e0c3f7a9d2e4f"}])", false,
       "p1|web|listedinfra0123456789|running|4|7|1709283600"},
      {"not JSON", "Error: no such pod", false, "p1|web|listedinfra0123456789|running|4|7|1709283600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because parseInspectOutput changes it in place. Its 7 containers
    // and its creation time occur in none of the inspections, so a kept value can be told from an
    // inspected one.
    Pod pod{"p1", "web", "listedinfra0123456789", "running", 4, 7, absl::FromUnixSeconds(1709283600)};
    core::JSONParser json;
    auto result = parseInspectOutput(json, c.output, pod);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_FALSE(result.error().Text().empty());
    }
    // Checked after failures too: a refused inspection must leave the pod as it was, since the
    // collector goes on to report it.
    EXPECT_EQ(Describe(pod), c.pod);
  }
}

}  // namespace
}  // namespace corvath::metrics::pod
