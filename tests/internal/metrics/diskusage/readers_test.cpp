/*
 * Checks the two readers of disk usage: ReadVerboseTables for the tool's text tables and
 * ReadRestAnswer for the service's JSON. Both yield a Usage or an error, and Describe turns a
 * Usage into lines that can be compared. Many of the broken tables are one good fixture with a
 * single spot changed by Edit, so a failure points at that spot. One test sets both readings of
 * the same engine side by side.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/metrics/diskusage/diskusage.h"
#include "support/process.h"

// Fixtures: tests/fixtures/diskusage, captured from Podman 4.3.1 by its
// capture.sh (a 5 MB volume, an empty one, a container with 2 MiB in its
// writable layer).
namespace corvath::metrics::diskusage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Fixture(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/diskusage/" + name); }

// Keeps a size that is not known apart from a known 0.
std::string Size(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "unset"; }

// Lists volumes, then images, then containers, in the order read. IDs are cut to 12 characters so
// that the service's whole IDs and the tool's short ones print alike; a shorter one such as "abc"
// stays whole. Exact is not in the lines, so the tests check it separately.
std::vector<std::string> Describe(const Usage& u) {
  std::vector<std::string> out;
  for (const auto& v : u.Volumes) out.push_back(fmt::format("volume {} {}", v.Name, Size(v.Size)));
  for (const auto& i : u.Images) {
    out.push_back(fmt::format("image {} {}:{} shared {} unique {} containers {}", i.ID.substr(0, 12), i.Repository,
                              i.Tag, Size(i.SharedSize), Size(i.UniqueSize), Size(i.Containers)));
  }
  for (const auto& c : u.Containers) {
    out.push_back(fmt::format("container {} {} rw {} rootfs {}", c.ID.substr(0, 12), c.Name, Size(c.RWSize),
                              Size(c.RootFSSize)));
  }
  return out;
}

// The units are decimal: 1.998MB is 1998000 bytes and 2.097MB is 2097000. The tool's container
// table has no root filesystem size, hence "unset" there.
const std::vector<std::string> kToolReading = {
    "volume corvath-data 5000000",
    "volume corvath-empty 0",
    "image 009e72690ab3 localhost/corvath-busybox:latest shared 0 unique 1998000 containers 6",
    "image 742f8823783d localhost/podman-pause:4.3.1-0 shared 0 unique 702600 containers 1",
    "container 183307fd8b4e 6e8d21075c25-infra rw 12 rootfs unset",
    "container 351c4ed922d2 fresh rw 0 rootfs unset",
    "container 6354efe295b4 writer rw 2097000 rootfs unset",
    "container 63611e24b877 sleeper rw 12 rootfs unset",
    "container 7133af58800f podded rw 12 rootfs unset",
    "container f69518634f0a web rw 12 rootfs unset",
    "container fbee2d084921 failed rw 12 rootfs unset",
};

TEST(DiskUsageReaders, ReadTheToolsVerboseTables) {
  // Podman 4.3 prints the same tables when asked for JSON.
  for (const char* name : {"system_df_-v.txt", "system_df_-v_--format_json.txt"}) {
    SCOPED_TRACE(name);
    auto usage = ReadVerboseTables(Fixture(name));
    ASSERT_TRUE(usage) << usage.error().Text();
    EXPECT_FALSE(usage->Exact);
    EXPECT_THAT(Describe(*usage), ElementsAreArray(kToolReading));
  }
}

TEST(DiskUsageReaders, ReadTheServicesExactAnswer) {
  auto usage = ReadRestAnswer(Fixture("rest_system_df.json"));
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_TRUE(usage->Exact);
  EXPECT_THAT(Describe(*usage),
              ElementsAre("volume corvath-data 5000000", "volume corvath-empty 0",
                          "image 009e72690ab3 localhost/corvath-busybox:latest shared 0 unique 1997916 containers 6",
                          "image 742f8823783d localhost/podman-pause:4.3.1-0 shared 0 unique 702590 containers 1",
                          "container 183307fd8b4e 6e8d21075c25-infra rw 12 rootfs 699160",
                          "container 351c4ed922d2 fresh rw 0 rootfs 1982370",
                          "container 6354efe295b4 writer rw 2097164 rootfs 1982370",
                          "container 63611e24b877 sleeper rw 12 rootfs 1982370",
                          "container 7133af58800f podded rw 12 rootfs 1982370",
                          "container f69518634f0a web rw 12 rootfs 1982370",
                          "container fbee2d084921 failed rw 12 rootfs 1982370"));
  // Describe shows 12 characters only, so whole IDs are checked here.
  EXPECT_EQ(usage->Images[0].ID, "009e72690ab388b22fec5e9d6ff12cf38a92b9632eff868fd9d96e5e417cd87e");
  EXPECT_EQ(usage->Containers[2].ID, "6354efe295b4ff43eaaf9bd696e1b73b8d23203ef92669637f07b606012d4def");
}

// The same engine read both ways: the table's sizes are the exact ones
// rounded to four digits.
TEST(DiskUsageReaders, TheToolsRoundedSizesAgreeWithTheExactOnes) {
  auto tool = ReadVerboseTables(Fixture("system_df_-v.txt"));
  auto rest = ReadRestAnswer(Fixture("rest_system_df.json"));
  ASSERT_TRUE(tool && rest);
  // Both sizes must be set. The allowed gap is a thousandth of the exact size in integer division:
  // 2097000 and 2097164 differ by 164 with 2097 allowed. For 12 bytes the allowance is 12 / 1000 =
  // 0, so small sizes must match to the byte.
  auto close = [](std::optional<int64_t> rounded, std::optional<int64_t> exact) {
    return rounded && exact && std::llabs(*rounded - *exact) <= *exact / 1000;
  };
  // Rows are paired by position, so equal counts come first; otherwise the loop could run past the
  // shorter list.
  ASSERT_EQ(tool->Containers.size(), rest->Containers.size());
  for (size_t i = 0; i < tool->Containers.size(); ++i) {
    EXPECT_EQ(rest->Containers[i].ID.substr(0, 12), tool->Containers[i].ID);
    EXPECT_TRUE(close(tool->Containers[i].RWSize, rest->Containers[i].RWSize)) << tool->Containers[i].Name;
  }
  ASSERT_EQ(tool->Images.size(), rest->Images.size());
  for (size_t i = 0; i < tool->Images.size(); ++i) {
    EXPECT_TRUE(close(tool->Images[i].UniqueSize, rest->Images[i].UniqueSize)) << tool->Images[i].Repository;
  }
}

TEST(DiskUsageReaders, ReadOddCommandsAndEmptyEngines) {
  // A command with a line break splits its row and makes the tool pad the
  // rows after it anew; one with accents is wider in bytes than in columns.
  auto odd = ReadVerboseTables(Fixture("system_df_-v_odd_commands.txt"));
  ASSERT_TRUE(odd) << odd.error().Text();
  std::vector<std::string> containers;
  for (const auto& c : odd->Containers) containers.push_back(fmt::format("{} {} {}", c.ID, c.Name, Size(c.RWSize)));
  // The odd containers "uni" and "nl" must come out as one row each, and the rows after them must
  // keep their sizes.
  EXPECT_THAT(containers, ElementsAre("183307fd8b4e 6e8d21075c25-infra 12", "351c4ed922d2 fresh 0",
                                      "5b981de54aff uni 0", "6354efe295b4 writer 2097000", "63611e24b877 sleeper 12",
                                      "7133af58800f podded 12", "ddd5b73271b9 nl 0", "f69518634f0a web 12",
                                      "fbee2d084921 failed 12"));

  // Null in place of a section counts as empty, whereas an object there is an error, as the test
  // of broken answers shows.
  for (auto usage : {ReadVerboseTables(Fixture("system_df_-v_empty.txt")),
                     ReadRestAnswer(Fixture("rest_system_df_empty.json")),
                     ReadRestAnswer(R"({"Images":null,"Containers":null,"Volumes":null})")}) {
    ASSERT_TRUE(usage) << usage.error().Text();
    EXPECT_THAT(Describe(*usage), IsEmpty());
  }
}

// Replaces the first from in text with to.
std::string Edit(std::string text, std::string_view from, std::string_view to);

TEST(DiskUsageReaders, ReadEveryWordingOfTheCreationTime) {
  const std::string good = Fixture("system_df_-v.txt");
  // The wordings run from two words to four, so a row cannot be split at a fixed number of fields.
  // The edits also shift the columns behind the time away from their headers, and the reading must
  // not change.
  for (const char* created : {"Less than a second", "1 second", "59 seconds", "About a minute", "45 minutes",
                              "About an hour", "47 hours", "13 days", "8 weeks", "23 months", "3 years"}) {
    SCOPED_TRACE(created);
    // This edit hits the row of the container "web", the next one the row of the first image.
    std::string edited = Edit(good, "12B         1 second            running     web", std::string("12B  ") + created + "  running  web");
    edited = Edit(edited, "2 seconds   1.998MB", std::string(created) + "  1.998MB");
    auto usage = ReadVerboseTables(edited);
    ASSERT_TRUE(usage) << usage.error().Text();
    EXPECT_THAT(Describe(*usage), ElementsAreArray(kToolReading));
  }
}

// Changes the first match only; the image table comes first, so an image ID found in both tables
// is changed there. A text that is not found fails the test, since an unchanged fixture would
// check nothing, and the guard keeps replace from throwing on npos.
std::string Edit(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DiskUsageReaders, BrokenTablesFailSayingWhere) {
  const std::string good = Fixture("system_df_-v.txt");
  const std::string imagesHeader =
      "REPOSITORY                 TAG         IMAGE ID      CREATED     SIZE        SHARED SIZE  UNIQUE SIZE  "
      "CONTAINERS\n";
  const std::string webRow =
      "f69518634f0a  009e72690ab3  httpd -f -p 80 -h /www                                    1              12B     "
      "    1 second            running     web\n";
  struct Case {
    std::string name;
    std::string output;
    std::string error;
  } cases[] = {
      {"no output", "", "unreadable disk usage: no \"Images space usage:\""},
      {"the summary form", Fixture("system_df_--format_json.json"), "line 1: outside the tables"},
      {"a section missing", good.substr(0, good.find("Local Volumes space usage:")),
       "no \"Local Volumes space usage:\""},
      {"a section twice", good + "\nImages space usage:\n", "line 24: \"Images space usage:\" a second time"},
      {"the header missing", Edit(good, imagesHeader, ""), "Images space usage: line 3: not the header of its columns"},
      {"a column renamed", Edit(good, "UNIQUE SIZE", "OWN SIZE   "),
       "Images space usage: line 3: not the header of its columns"},
      {"an image row cut short", Edit(good, "1.998MB     0B           1.998MB      6", ""),
       "Images space usage: line 4: not an image row"},
      {"an image ID that is none", Edit(good, "009e72690ab3", "009e7269zzzz"),
       "Images space usage: line 4: \"009e7269zzzz\" is not an image ID"},
      {"an image size that is none", Edit(good, "0B           1.998MB", "0B           1.998QB"),
       "Images space usage: line 4: a size that is not one"},
      {"a container count that is none", Edit(good, "1.998MB      6", "1.998MB      six"),
       "Images space usage: line 4: \"six\" is not a count"},
      {"a container row cut short at the end", Edit(good, webRow, "f69518634f0a  009e72690ab3  httpd\n"),
       "Containers space usage: line 15: the row ends early"},
      {"a container row cut short", Edit(good, "sleep 100000                                              0      ",
                                         "sleep\n"),
       "Containers space usage: line 13: the row ends early"},
      {"a container size that is none", Edit(good, "2.097MB", "2.097"), "Containers space usage: line 12: the row ends early"},
      {"a line without a container", Edit(good, webRow, "web is here\n"),
       "Containers space usage: line 15: no container ID"},
      {"a volume row cut short", Edit(good, "corvath-data   1           5MB", "corvath-data   1"),
       "Local Volumes space usage: line 21: not a volume row"},
      {"a volume size that is none", Edit(good, "5MB", "5MiBs"),
       "Local Volumes space usage: line 21: \"5MiBs\" is not a size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = ReadVerboseTables(c.output);
    // The message is built only when the assertion fails, and usage then holds a value to
    // describe.
    ASSERT_FALSE(usage) << testing::PrintToString(Describe(*usage));
    EXPECT_THAT(usage.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(usage.error().Text(), testing::StartsWith("unreadable disk usage: "));
  }
}

TEST(DiskUsageReaders, BrokenAnswersFailAndGapsStayUnset) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  } broken[] = {
      {"not JSON", "Images: none", "unreadable disk usage: "},
      {"not an object", "[]", "unreadable disk usage: not a JSON object"},
      {"a section not an array", R"({"Volumes":{"VolumeName":"a"}})", "unreadable disk usage: \"Volumes\" is not an array"},
      {"an element not an object", R"({"Images":[1]})", "unreadable disk usage: an element of \"Images\" is not an object"},
  };
  // Text that is not JSON, or a section or element of the wrong kind, fails the whole reading. The
  // answer after the loop shows that a wrong field does not.
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    auto usage = ReadRestAnswer(c.answer);
    ASSERT_FALSE(usage);
    EXPECT_THAT(usage.error().Text(), HasSubstr(c.error));
  }

  // A size not given (or not a whole number) is not made up; what has no
  // name is left out.
  auto usage = ReadRestAnswer(R"({
    "Volumes": [{"VolumeName": "v1"}, {"VolumeName": "v2", "Size": "big"}, {"Size": 7}],
    "Images": [{"ImageID": "abc", "Repository": "r", "Tag": "t", "SharedSize": 1.5, "UniqueSize": 9}],
    "Containers": [{"ContainerID": "c1", "Names": "one", "RWSize": 3}, {"Names": "nameless", "RWSize": 4}]})");
  ASSERT_TRUE(usage) << usage.error().Text();
  // "big" and 1.5 leave their sizes unset while the rest of the record stays. The last volume has
  // no VolumeName and the last container no ContainerID, so both are dropped; the container's
  // entry in Names does not save it.
  EXPECT_THAT(Describe(*usage), ElementsAre("volume v1 unset", "volume v2 unset",
                                            "image abc r:t shared unset unique 9 containers unset",
                                            "container c1 one rw 3 rootfs unset"));
}

}  // namespace
}  // namespace corvath::metrics::diskusage
