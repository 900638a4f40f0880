/*
 * Feeds hand-written and recorded container listings and statistics to the parser and compares
 * whole Container records with the expected ones. A listing goes through Parse, which reads JSON
 * arrays itself and leaves other output to a text table reader; ParseStats then merges usage
 * figures into the Status that Parse filled, so the listing has to come first. Small readers for
 * states, table lines and sizes are also tested directly, because their edge cases are hard to see
 * through a full listing. The last test shares one parser between threads, so Parse and ParseStats
 * must stay callable at the same time on one object.
 */
#include "internal/metrics/collectors/container/parser.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/collectors/container/container_print.h"
#include "internal/metrics/collectors/container/rest.h"
#include "support/process.h"

namespace corvath::metrics::container {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ceiling for numbers that do not fit. Casting a double beyond the int64_t range is undefined in
// C++, so the parser has to clamp first: 1e300 and 18446744073709551615 both end up here.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Uses EXPECT and not ASSERT because gtest's ASSERT macros work only in functions that return
// void.
Status MustParse(const std::string& output) {
  auto status = NewParser()->Parse(output);
  // The streamed part is evaluated only when the check fails, which matters because error() may
  // not be called on a result that holds a value.
  EXPECT_TRUE(status.has_value()) << status.error().Text();
  // After a failed parse the caller gets an empty Status, so its own size check stops the test
  // instead of a read from a missing value.
  return status.value_or(Status{});
}

// ---- The JSON listing ----------------------------------------------------

TEST(ContainerParserTest, JSONListingElements) {
  // Each element is one entry of the listing array. Members left out of want keep their defaults,
  // so a case also states what must not change: {"State":2} expects {} because a number is no
  // state text, and Status, Running and State all stay as they were.
  struct Case {
    std::string name, element;
    Container want;
  } cases[] = {
      {"every key read",
       R"({"Id":"1c8909dd31dc8f307b07","Names":["web"],"Image":"localhost/busybox:latest","State":"running",
           "Pod":"96f5315dcb5b","PodName":"pod1","Ports":[{"host_ip":"127.0.0.1","host_port":18080,"container_port":80,"protocol":"tcp"}],
           "Created":1797359458,"StartedAt":1797359459,"ExitedAt":1797359460,"ExitCode":3,"Status":"Up 2 seconds","Pid":7})",
       {.ID = "1c8909dd31dc8f307b07", .Name = "web", .Image = "localhost/busybox:latest", .Status = "running",
        .Running = true, .PodID = "96f5315dcb5b", .PodName = "pod1", .Ports = "127.0.0.1:18080->80/tcp", .State = 2,
        .ExitCode = 3, .Created = 1797359458, .Started = 1797359459, .Exited = 1797359460}},
      {"empty object is a new record", "{}", {}},
      {"null element is a new record", "null", {}},
      {"two names: the first", R"({"Names":["first","second"]})", {.Name = "first"}},
      {"empty names", R"({"Names":[]})", {}},
      {"first name not a string", R"({"Names":[7,"second"]})", {}},
      {"names not an array", R"({"Names":"web"})", {}},
      {"state in any case", R"({"State":"RuNNing"})", {.Status = "RuNNing", .Running = true, .State = 2}},
      {"state exited", R"({"State":"exited"})", {.Status = "exited", .State = 5}},
      {"unknown state", R"({"State":"configured"})", {.Status = "configured", .State = -1}},
      {"state is not trimmed", R"({"State":" running"})", {.Status = " running", .State = -1}},
      {"state of another type", R"({"State":2})", {}},
      {"wrong types leave fields alone",
       R"({"Id":5,"Image":null,"Pod":[],"PodName":{},"Ports":"80/tcp","Created":"yesterday","ExitCode":"1"})", {}},
      {"unset start and exit", R"({"StartedAt":-62135596800,"ExitedAt":-62135596800,"Created":-62135596800})", {}},
      {"epoch is a real time", R"({"StartedAt":0})", {.Started = 0}},
      {"times truncate toward zero", R"({"Created":1.9,"StartedAt":-1.9,"ExitedAt":-62135596800.5})",
       {.Created = 1, .Started = -1}},  // the exit time truncates to the unset value
      {"exit code truncates", R"({"ExitCode":3.99})", {.ExitCode = 3}},
      {"negative exit code", R"({"ExitCode":-1})", {.ExitCode = -1}},
      {"huge numbers saturate", R"({"ExitCode":1e300,"Created":18446744073709551615})",
       {.ExitCode = kMax, .Created = kMax}},
      {"a key given twice: the last counts", R"({"Id":"first","Id":"second","State":"running","State":7})",
       {.ID = "second"}},
      {"keys are case-sensitive", R"({"id":"x","names":["y"],"state":"running"})", {}},
      {"escapes decoded", R"({"Names":["we\"b\u00e9"]})", {.Name = "we\"b\xC3\xA9"}},
      {"invalid UTF-8 becomes U+FFFD", "{\"Id\":\"a\xff\",\"Names\":[\"bad\xC3" "-name\"]}",
       {.ID = "a\xEF\xBF\xBD", .Name = "bad\xEF\xBF\xBD-name"}},
      {"labels sorted by key in byte order",
       R"({"Labels":{"com.docker.compose.project":"shop","app":"web","Zone":"b","app-x":""}})",
       {.Labels = {{"Zone", "b"}, {"app", "web"}, {"app-x", ""}, {"com.docker.compose.project", "shop"}}}},
      {"labels: a key given twice, the last counts", R"({"Labels":{"a":"1","b":"2","a":"3"}})",
       {.Labels = {{"a", "3"}, {"b", "2"}}}},
      {"labels that are not strings are left out", R"({"Labels":{"n":1,"t":true,"o":{},"s":"x","z":null}})",
       {.Labels = {{"s", "x"}}}},
      {"labels null or of another type", R"({"Labels":null})", {}},
      {"labels as a list", R"({"Labels":["a=b"]})", {}},
  };
  for (const auto& c : cases) {
    // The trace lasts for one pass of the loop and also labels failures reported inside MustParse.
    SCOPED_TRACE(c.name);
    auto status = MustParse("[" + c.element + "]");
    // Has to stop the test here, since the next line indexes the first container.
    ASSERT_EQ(status.Containers.size(), 1u);
    // Compares the whole record, so a key that leaks into the wrong field fails even when its own
    // field is right.
    EXPECT_EQ(status.Containers[0], c.want);
  }
}

// The label switch has to work alike in the command-line parser and the REST reader. Without it
// the same listing gives the same container minus its Labels; by default both read them.
TEST(ContainerParserTest, LabelsAreReadOnlyWhenAsked) {
  const std::string listing = R"([{"Id":"x","Names":["web"],"Labels":{"app":"web"}}])";
  core::JSONParser json;
  auto without = defaultParser(false).Parse(json, listing);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->Containers.size(), 1u);
  // The parentheses around Container{...} are needed because the preprocessor does not treat
  // braces as grouping and would split the macro arguments at the comma.
  EXPECT_EQ(without->Containers[0], (Container{.ID = "x", .Name = "web"}));
  auto rest = ReadRestListing(json, listing, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Containers[0], (Container{.ID = "x", .Name = "web"}));
  // Both results are built before the first is checked, so the first is compared after the shared
  // JSONParser has been used again. The braced list compiles only while both calls return the same
  // type.
  for (auto with : {defaultParser().Parse(json, listing), ReadRestListing(json, listing)}) {
    ASSERT_TRUE(with);
    EXPECT_EQ(with->Containers[0], (Container{.ID = "x", .Name = "web", .Labels = {{"app", "web"}}}));
  }
}

TEST(ContainerParserTest, PortTexts) {
  struct Case {
    std::string name, ports, want;
  } cases[] = {
      {"host address", R"([{"host_ip":"127.0.0.1","host_port":8080,"container_port":80,"protocol":"tcp"}])",
       "127.0.0.1:8080->80/tcp"},
      {"empty host address", R"([{"host_ip":"","host_port":8080,"container_port":80,"protocol":"tcp"}])",
       "0.0.0.0:8080->80/tcp"},
      {"no host address", R"([{"host_port":8080,"container_port":80,"protocol":"udp","range":3}])",
       "0.0.0.0:8080->80/udp"},
      {"two joined without a blank",
       R"([{"host_ip":"::1","host_port":1,"container_port":2,"protocol":"tcp"},{"host_port":3,"container_port":4,"protocol":"sctp"}])",
       "::1:1->2/tcp,0.0.0.0:3->4/sctp"},
      {"lacking protocol is skipped",
       R"([{"host_port":8080,"container_port":80},{"host_port":1,"container_port":2,"protocol":"tcp"}])",
       "0.0.0.0:1->2/tcp"},
      {"non-objects are skipped", R"([5,"80/tcp",null,[1,2,3]])", ""},
      {"null ports", "null", ""},
      {"no ports", "[]", ""},
      {"values of any type",
       R"([{"host_ip":null,"host_port":"8080","container_port":80.5,"protocol":true}])", "<nil>:8080->80.5/true"},
      {"large and small numbers", R"([{"host_port":1000000,"container_port":999999,"protocol":1e-7}])",
       "0.0.0.0:1e+06->999999/1e-07"},
      {"nested values",
       R"([{"host_port":[1,"a",null],"container_port":{"b":1,"a":"x"},"protocol":{}}])",
       "0.0.0.0:[1 a <nil>]->map[a:x b:1]/map[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case text is spliced in as raw JSON, so "null" tests a null value and not a string.
    auto status = MustParse(R"([{"Id":"a","Ports":)" + c.ports + "}]");
    ASSERT_EQ(status.Containers.size(), 1u);
    EXPECT_EQ(status.Containers[0].Ports, c.want);
  }
}

// An array or null is taken as JSON; all else is split into table lines. For [{"Id": "a"}, 5] the
// 5 is no object, so the text reader sees three blank-separated fields and takes [{"Id": as the
// ID. The output 42 has one field, too few for a line, and yields nothing. None of these outputs
// is an error.
TEST(ContainerParserTest, ListingShapes) {
  // What the whole output holds decides between the JSON and the text reader.
  struct Case {
    std::string name, output;
    std::vector<std::string> ids;
  } cases[] = {
      {"empty array", "[]", {}},
      {"top-level null", "null", {}},
      {"empty output", "", {}},
      {"blank output", " \n\t\n", {}},
      {"JSON keeps listing order", R"([{"Id":"b"},{"Id":"a"},null,{"Id":"c"}])", {"b", "a", "", "c"}},
      {"an object goes to the text reader", "{\"Id\": \"abc\", \"Image\": \"img\"}\n{\n}", {"{\"Id\":"}},
      // A bad element makes the JSON reader give up before appending anything.
      {"bad element: text reader only", R"([{"Id": "a"}, 5])", {"[{\"Id\":"}},
      {"truncated JSON", R"([{"Id": "a", "Image": "b")", {"[{\"Id\":"}},
      {"a bare number", "42", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = MustParse(c.output);
    std::vector<std::string> ids;
    // Keeps the listing order, so the comparison also fails if the parser sorts or drops entries.
    // A null element counts as a container with an empty ID.
    for (const auto& ctr : status.Containers) ids.push_back(ctr.ID);
    EXPECT_EQ(ids, c.ids);
  }
}

// The stamp has to lie between two readings of the system clock, so a Status left with a default
// time fails.
TEST(ContainerParserTest, StatusTimestampIsWhenParsingBegan) {
  auto before = std::chrono::system_clock::now();
  auto status = MustParse("[]");
  EXPECT_GE(status.Timestamp, before);
  EXPECT_LE(status.Timestamp, std::chrono::system_clock::now());
}

// ---- The text table --------------------------------------------------------

TEST(ContainerParserTest, TextLines) {
  // A line is split at blanks: field one is the ID, field two the image. The status is the first
  // field, counted from the ID on, that contains a status word. The name is the first field from
  // the fourth on that contains none. In "abc img cmd Uptime name" the fourth field contains Up,
  // so it is the status and the fifth is the name; in "sh 2 hours ago Up" the name is therefore 2.
  // Up sets Running but is no known state, hence State -1.
  defaultParser p;
  struct Case {
    std::string name, line;
    Container want;
  } cases[] = {
      {"people's table line", "abc123def456 web:1.0 sh 2 hours ago Up 2 hours web",
       {.ID = "abc123def456", .Name = "2", .Image = "web:1.0", .Status = "Up", .Running = true, .State = -1}},
      {"exited", "abc img true 3 days ago Exited (3) 3 days ago failed",
       {.ID = "abc", .Name = "3", .Image = "img", .Status = "Exited", .State = 5}},
      {"a state word of the table", "abc img cmd Running name",
       {.ID = "abc", .Name = "name", .Image = "img", .Status = "Running", .Running = true, .State = 2}},
      {"created", "abc img cmd Created", {.ID = "abc", .Image = "img", .Status = "Created", .State = 0}},
      {"stopped", "abc img cmd Stopped x", {.ID = "abc", .Name = "x", .Image = "img", .Status = "Stopped", .State = 3}},
      {"status words are case-sensitive", "abc img cmd exited up name", {.ID = "abc", .Name = "exited", .Image = "img"}},
      {"a word that contains one", "abc img cmd Uptime name",
       {.ID = "abc", .Name = "name", .Image = "img", .Status = "Uptime", .Running = true, .State = -1}},
      {"counting starts at the first field", "Upper img cmd",
       {.ID = "Upper", .Image = "img", .Status = "Upper", .Running = true, .State = -1}},
      {"every later field matches", "abc img cmd Up Exited", {.ID = "abc", .Image = "img", .Status = "Up",
                                                              .Running = true, .State = -1}},
      {"tabs and runs of blanks", "abc\t\timg  \t cmd\tname", {.ID = "abc", .Name = "name", .Image = "img"}},
      {"three fields", "a b c", {.ID = "a", .Image = "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.parseContainerLine(c.line);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Three fields are the minimum. Called directly, the line reader reports a shorter line as an
  // error, while the table reader passes over it.
  for (std::string line : {"a b", "single", ""}) {
    auto got = p.parseContainerLine(line);
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_EQ(got.error().Text(), "insufficient fields in container line");
  }
}

// Blank lines, lines with fewer than three fields and lines whose first text is CONTAINER in
// capitals are dropped without failing the parse. The header check ignores leading blanks but not
// case, so the line starting with "container" counts. The last line has no newline and still
// counts, which leaves three containers.
TEST(ContainerParserTest, TextTable) {
  const std::string table =
      "CONTAINER ID  IMAGE    COMMAND  CREATED      STATUS      PORTS  NAMES\r\n"
      "abc123def456  web:1.0  sh       2 hours ago  Up 2 hours         web\r\n"
      "\n"
      "   \t  \n"
      "only two\n"
      "  CONTAINER is a header wherever it starts\n"
      "container lower-case is a line\n"
      "def456abc123  db:2     run      Exited (0)";
  auto status = MustParse(table);
  ASSERT_EQ(status.Containers.size(), 3u);
  EXPECT_EQ(status.Containers[0], (Container{.ID = "abc123def456", .Name = "2", .Image = "web:1.0", .Status = "Up",
                                             .Running = true, .State = -1}));
  EXPECT_EQ(status.Containers[1].ID, "container");
  EXPECT_EQ(status.Containers[2], (Container{.ID = "def456abc123", .Name = "(0)", .Image = "db:2",
                                             .Status = "Exited", .State = 5}));

  // Calling the text reader directly must give the same containers, which shows that Parse adds
  // and loses nothing when it hands the table on.
  defaultParser p;
  Status direct;
  EXPECT_TRUE(p.parseTextOutput(table, direct).has_value());
  EXPECT_EQ(direct.Containers, status.Containers);
}

// The whole text is matched without regard to case and without trimming, so "PAUSED" is 4 but
// "running " is -1. The value -1 covers every text outside the table, "up" among them.
TEST(ContainerParserTest, StateTable) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"created", 0}, {"initialized", 1}, {"running", 2}, {"stopped", 3},   {"paused", 4},
      {"exited", 5},  {"removing", 6},    {"stopping", 7}, {"Running", 2},  {"PAUSED", 4},
      {"", -1},       {" running", -1},   {"running ", -1}, {"up", -1},      {"configured", -1},
  };
  // The quotes in the message make leading and trailing blanks visible.
  for (const auto& c : cases) EXPECT_EQ(defaultParser::parseStateToInt(c.text), c.want) << "'" << c.text << "'";
}

// ---- Sizes and statistics ---------------------------------------------------

TEST(ContainerParserTest, SizeTexts) {
  // Two-letter units such as kB count in thousands; single letters and the KiB forms count in
  // 1024s, so "1.5MB" is 1500000 but "1.5m" is 1.5 * 1024 * 1024 = 1572864. An unknown unit leaves
  // the number as it is, fractions are cut off ("1.9" gives 1), and results too large stop at
  // kMax. Empty text is zero, not an error.
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"0B", 0},
      {"0b", 0},
      {"7", 7},
      {"7B", 7},
      {"12kB", 12000},
      {"12KB", 12000},
      {"1.5MB", 1500000},
      {"2GB", 2000000000},
      {"1.2TB", 1200000000000},
      {"1k", 1024},
      {"1KiB", 1024},
      {"1.5MiB", 1572864},
      {"1.5m", 1572864},
      {"2GiB", 2147483648},
      {"2g", 2147483648},
      {"1TiB", 1099511627776},
      {"1t", 1099511627776},
      {"1.025MB", 1025000},  // one multiplication at a time
      {"  4kB \t", 4000},
      {".5kB", 500},
      {"1.kB", 1000},
      {"3 KB", 3},  // the blank makes the unit unknown
      {"10xb", 10},
      {"1.9", 1},
      {"254kB", 254000},
      {"25.28GB", 25280000000},
      {"99999999999999999999TB", kMax},
  };
  for (const auto& c : cases) {
    auto got = defaultParser::parseSizeToBytes(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error().Text();
    EXPECT_EQ(*got, c.want) << "'" << c.text << "'";
  }

  // The number has to come first, after outer blanks are trimmed. A sign is not part of it, and
  // digits after the unit do not help. A single blank fails although the empty text gives 0.
  for (std::string text : {"-5MB", "MB", " ", "+1kB", "kB12"}) {
    auto got = defaultParser::parseSizeToBytes(text);
    ASSERT_FALSE(got.has_value()) << "'" << text << "'";
    EXPECT_EQ(got.error().Text(), "no numeric value found") << "'" << text << "'";
  }
  // Digits and dots are collected first and converted afterwards, so "1.2.3MB" fails in the
  // conversion. The message names the number without its unit.
  for (std::string number : {"1.2.3", ".", "1..2"}) {
    auto got = defaultParser::parseSizeToBytes(number + "MB");
    ASSERT_FALSE(got.has_value()) << number;
    EXPECT_THAT(got.error().Text(), StartsWith("failed to parse size number: " + number + ": "));
    ASSERT_TRUE(got.error().Cause().has_value()) << "the reading error is wrapped";
    EXPECT_THAT(got.error().Cause()->Text(), HasSubstr(number));
  }
}

// Builds a fresh pair on each call, because ParseStats changes the Status it is given. The IDs
// have full length; statistics refer to them by their first 12 characters.
Status TwoContainers() {
  Status s;
  s.Containers.push_back({.ID = "1c8909dd31dc8f307b072cd52ad2ef40645f6e4acef4a0b336aab65f6944cf61"});
  s.Containers.push_back({.ID = "4cbc4a67c674f3c02847888059d1f852a5f927e32b8b1d11099d03df9478ff03"});
  return s;
}

// Statistics arrive as texts and are matched by exactly the first 12 characters of the container
// ID; 11 characters or the full ID match nothing. Pairs are split at " / " with blanks and must
// have two parts, each read by itself: "lots / 2GB" still sets the limit. A duration needs a unit,
// so "1m2.5s" gives 62.5 while "2.5" is ignored.
TEST(ContainerParserTest, StatisticsMerge) {
  const Container first = TwoContainers().Containers[0];
  // Copies the untouched container and applies the change, so each case lists only the fields its
  // statistics may alter.
  auto with = [&](auto change) {
    Container c = first;
    change(c);
    return c;
  };
  struct Case {
    std::string name, stats;
    Container want;
  } cases[] = {
      {"every member",
       R"({"id":"1c8909dd31dc","pids":"3","cpu_time":"1m2.5s","mem_usage":"1.5MB / 2GB","net_io":"472B / 2.35kB","block_io":"12kB / 3 KB"})",
       with([](Container& c) {
         c.PIDs = 3;
         c.CPUSeconds = 62.5;
         c.MemoryUsage = 1500000;
         c.MemoryLimit = 2000000000;
         c.NetInputBytes = 472;
         c.NetOutputBytes = 2350;
         c.BlockInput = 12000;
         c.BlockOutput = 3;
       })},
      {"binary units", R"({"id":"1c8909dd31dc","mem_usage":"1.5MiB / 2GiB","net_io":"0B / 0B"})",
       with([](Container& c) {
         c.MemoryUsage = 1572864;
         c.MemoryLimit = 2147483648;
       })},
      {"the whole ID matches nothing",
       R"({"id":"1c8909dd31dc8f307b072cd52ad2ef40645f6e4acef4a0b336aab65f6944cf61","pids":"3"})", first},
      {"a shorter prefix matches nothing", R"({"id":"1c8909dd31d","pids":"3"})", first},
      {"id of another type", R"({"id":1,"pids":"3"})", first},
      {"no id", R"({"pids":"3"})", first},
      {"numbers instead of texts", R"({"id":"1c8909dd31dc","pids":3,"cpu_time":2.5,"mem_usage":5})", first},
      {"unreadable texts", R"({"id":"1c8909dd31dc","pids":"many","cpu_time":"2.5","mem_usage":"lots / 2GB"})",
       with([](Container& c) { c.MemoryLimit = 2000000000; })},
      {"pids as a float text", R"({"id":"1c8909dd31dc","pids":"1.5e1"})", with([](Container& c) { c.PIDs = 15; })},
      {"cpu time zero", R"({"id":"1c8909dd31dc","cpu_time":"0"})", first},
      {"cpu time fractions", R"({"id":"1c8909dd31dc","cpu_time":"24.437506ms"})",
       with([](Container& c) { c.CPUSeconds = 0.024437506; })},
      {"three parts", R"({"id":"1c8909dd31dc","net_io":"1kB / 2kB / 3kB"})", first},
      {"no blanks around the slash", R"({"id":"1c8909dd31dc","block_io":"1kB/2kB"})", first},
      {"null member", R"({"id":"1c8909dd31dc","mem_usage":null})", first},
      {"invalid UTF-8 elsewhere is repaired", "{\"id\":\"1c8909dd31dc\",\"name\":\"we\xff\",\"pids\":\"3\"}",
       with([](Container& c) { c.PIDs = 3; })},
  };
  defaultParser p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = TwoContainers();
    ASSERT_TRUE(p.ParseStats("[" + c.stats + "]", s).has_value());
    EXPECT_EQ(s.Containers[0], c.want);
    // The second container has no statistics here and must come out unchanged.
    EXPECT_EQ(s.Containers[1], TwoContainers().Containers[1]) << "another container was touched";
  }
}

// An unreadable half of a pair keeps the old value: "x / 1kB" leaves the usage at 42 and sets the
// limit to 1000. When two IDs share their first 12 characters, the later container gets the
// figures and the earlier one stays at 0. A null element is skipped.
TEST(ContainerParserTest, StatisticsKeepEarlierValuesAndFindTheLaterTwin) {
  defaultParser p;
  Status s;
  s.Containers.push_back({.ID = "abc", .MemoryUsage = 42, .MemoryLimit = 43});  // shorter than 12: whole ID
  s.Containers.push_back({.ID = "aaaaaaaaaaaa-first"});
  s.Containers.push_back({.ID = "aaaaaaaaaaaa-second"});
  s.Containers.push_back({.ID = "untouched", .PIDs = 9});
  ASSERT_TRUE(p.ParseStats(R"([null,{"id":"abc","mem_usage":"x / 1kB"},{"id":"aaaaaaaaaaaa","pids":"2"}])", s));
  EXPECT_EQ(s.Containers[0].MemoryUsage, 42);
  EXPECT_EQ(s.Containers[0].MemoryLimit, 1000);
  EXPECT_EQ(s.Containers[1].PIDs, 0);
  EXPECT_EQ(s.Containers[2].PIDs, 2);
  EXPECT_EQ(s.Containers[3].PIDs, 9);
}

// The output is decoded completely before anything is merged. In the array that ends with 7 the
// first element is good and matches a container, yet its pids must not show up. Unlike Parse,
// ParseStats has no text reader to fall back on, so empty output is an error.
TEST(ContainerParserTest, StatisticsThatDoNotDecodeChangeNothing) {
  defaultParser p;
  for (std::string out : {"", "not json", R"({"id":"1c8909dd31dc","pids":"3"})", R"([{"id":"1c8909dd31dc","pids":"3"},7])",
                          R"([{"id":"1c8909dd31dc","pids":"3"})"}) {
    Status s = TwoContainers();
    auto r = p.ParseStats(out, s);
    ASSERT_FALSE(r.has_value()) << out;
    EXPECT_THAT(r.error().Text(), StartsWith("failed to parse stats JSON: ")) << out;
    EXPECT_EQ(s.Containers, TwoContainers().Containers) << out;
  }
  // A top-level null is valid and means no statistics, so it succeeds and changes nothing.
  Status s = TwoContainers();
  EXPECT_TRUE(p.ParseStats("null", s).has_value());
  EXPECT_EQ(s.Containers, TwoContainers().Containers);
}

// ---- Engine output as Podman 4.3 prints it ------------------------------------

TEST(ContainerParserTest, RealEngineOutput) {
  // CORVATH_FIXTURES has to expand to a string literal, since it is joined to the next literal at
  // compile time. The closing slash is needed because file names are appended directly.
  const std::string dir = CORVATH_FIXTURES "/real/";
  auto parser = NewParser();
  auto status = parser->Parse(testsupport::ReadFile(dir + "ps_-a_--format_json.out"));
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(parser->ParseStats(testsupport::ReadFile(dir + "stats_--no-stream_--format_json.out"), *status));

  const std::string busybox = "localhost/corvath-busybox:latest";
  const std::string podID = "96f5315dcb5bd3a2d0b8fe90b102b6507022245d82220dc10434b12f9160cc57";
  // The created and the exited container are expected without any usage figures, and only the
  // infra container carries labels. Sizes follow the decimal units: 25.28GB becomes 25280000000.
  const std::vector<Container> want = {
      {.ID = "1c8909dd31dc8f307b072cd52ad2ef40645f6e4acef4a0b336aab65f6944cf61", .Name = "web", .Image = busybox,
       .Status = "running", .Running = true, .Ports = "127.0.0.1:18080->80/tcp", .State = 2, .PIDs = 1,
       .Created = 1797359458, .Started = 1797359458, .MemoryUsage = 254000, .MemoryLimit = 25280000000,
       .CPUSeconds = 0.024437506, .NetInputBytes = 472, .NetOutputBytes = 2350},
      {.ID = "4cbc4a67c674f3c02847888059d1f852a5f927e32b8b1d11099d03df9478ff03", .Name = "sleeper", .Image = busybox,
       .Status = "running", .Running = true, .State = 2, .PIDs = 1, .Created = 1797359458, .Started = 1797359458,
       .MemoryUsage = 241700, .MemoryLimit = 25280000000, .CPUSeconds = 0.023961748, .NetInputBytes = 472,
       .NetOutputBytes = 1772},
      {.ID = "891ca855ceb0ed84bcd0a97dcfa7210e38e783ec2f1694568fdf80eba0a6bfb8", .Name = "fresh", .Image = busybox,
       .Status = "created", .State = 0, .Created = 1797359458},
      {.ID = "6ac31816d0d5a6dd46b801498b39f77595a878bbe42af6c81d2c00bcefa57402", .Name = "failed", .Image = busybox,
       .Status = "exited", .State = 5, .ExitCode = 3, .Created = 1797359459, .Started = 1797359459,
       .Exited = 1797359459},
      {.ID = "2527a1426500963673e4eaabb3f6295c3d15c18e5664185034c3182e04001aba", .Name = "96f5315dcb5b-infra",
       .Image = "localhost/podman-pause:4.3.1-0", .Status = "running", .Running = true, .PodID = podID, .State = 2,
       .PIDs = 1, .Created = 1797359459, .Started = 1797359459, .MemoryUsage = 331800, .MemoryLimit = 25280000000,
       .CPUSeconds = 0.025711918, .NetInputBytes = 292, .NetOutputBytes = 540,
       .Labels = {{"io.buildah.version", "1.28.2"}}},
      {.ID = "ebba45dd805a3dd721300016fac89e408c4b32908c96fbb2c2b1766b2fc010bc", .Name = "podded", .Image = busybox,
       .Status = "running", .Running = true, .PodID = podID, .State = 2, .PIDs = 1, .Created = 1797359459,
       .Started = 1797359459, .MemoryUsage = 589800, .MemoryLimit = 25280000000, .CPUSeconds = 0.02400348,
       .NetInputBytes = 292, .NetOutputBytes = 540},
  };
  // The loop below indexes both lists by the expected size, so a shorter result has to end the
  // test here.
  ASSERT_EQ(status->Containers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(status->Containers[i], want[i]) << "container " << i;
}

// Four threads run 300 rounds each on one parser, alternating JSON, statistics and text so that
// the readers overlap. Each round has its own Status; the threads share only the parser, the
// constant inputs and the atomic counter.
TEST(ContainerParserTest, OneParserServesManyThreads) {
  auto parser = NewParser();
  const std::string listing =
      R"([{"Id":"aaaaaaaaaaaa1","Names":["a"],"State":"running"},{"Id":"bbbbbbbbbbbb2","Names":["b"],"State":"exited"}])";
  const std::string stats = R"([{"id":"aaaaaaaaaaaa","pids":"4"},{"id":"bbbbbbbbbbbb","mem_usage":"1kB / 2kB"}])";
  const std::string text = "abc img cmd Up 1 hour name\n";
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto s = parser->Parse(listing);
        // The order of the conditions matters: the result and its size are checked before
        // indexing, and ParseStats has to run before PIDs and MemoryLimit are compared, since it
        // fills them. The second container expects 2000 from "1kB / 2kB".
        if (!s || s->Containers.size() != 2 || !parser->ParseStats(stats, *s) || s->Containers[0].PIDs != 4 ||
            s->Containers[1].MemoryLimit != 2000) {
          ++bad;
        }
        auto tx = parser->Parse(text);
        if (!tx || tx->Containers.size() != 1 || tx->Containers[0].Status != "Up") ++bad;
      }
    });
  }
  // The lambdas hold references to locals, so every thread must finish before the test returns.
  // Destroying a thread that was not joined would also end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace corvath::metrics::container
