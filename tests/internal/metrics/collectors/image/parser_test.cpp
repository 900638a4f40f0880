/*
 * Checks how the engine tool's output becomes Image records, for JSON listings and for text
 * tables, and then the helpers that split a name, read a size and read one table line. Describe
 * flattens a record into one bar-separated line and ParseAll does so for a whole listing, so that
 * cases can be compared as lists of strings. SharedSize, VirtualSize and Containers are not part
 * of that line, so their values go unchecked here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/metrics/collectors/image/image.h"

namespace corvath::metrics::image {
namespace {

using ::testing::ElementsAreArray;

// id|parent|repository|tag|digest|names|size|created (Unix seconds or "unset")
std::string Describe(const Image& i) {
  // An absent creation time prints as "unset", which keeps it apart from Unix second 0. Whole
  // seconds hide any fraction, which is why CreationTextKeepsItsFraction compares the time itself.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", i.ID, i.ParentID, i.Repository, i.Tag, i.Digest,
                     fmt::join(i.Names, ","), i.Size,
                     i.Created ? std::to_string(absl::ToUnixSeconds(*i.Created)) : "unset");
}

std::vector<std::string> ParseAll(std::string_view output) {
  auto status = NewParser()->Parse(output);
  EXPECT_TRUE(status.has_value());
  std::vector<std::string> images;
  for (const auto& i : status->Images) images.push_back(Describe(i));
  return images;
}

// A null listing holds no images, but a null element still counts as one with empty fields.
// Fractions are cut towards zero, so -3.5 becomes -3. In the creation case, 10:00:00.5+01:00 is
// 09:00:00.5 UTC, hence 1709283600. One non-object element empties the whole listing, including
// the good image before it, yet parsing still succeeds. Repeated IDs are dropped in JSON, except
// that records with an empty ID are all kept.
TEST(ImageParserTest, ReadsListings) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> images;
  } cases[] = {
      {"empty array", "[]", {}},
      {"no output at all", "", {}},
      {"null listing", "null", {}},
      {"null element", "[null]", {"||||||0|unset"}},
      {"first string name gives repository and tag",
       R"([{"Id":"a","Names":[7,"library/alpine:latest","alpine:v2"]}])",
       {"a||library/alpine|latest||library/alpine:latest,alpine:v2|0|unset"}},
      {"names that are not a list are ignored", R"([{"Id":"a","Names":"alpine:3"}])", {"a||||||0|unset"}},
      {"numbers lose their fraction, strings are not numbers",
       R"([{"Id":"a","Size":7654321.9,"SharedSize":"5"},{"Id":"b","Size":-3.5}])",
       {"a||||||7654321|unset", "b||||||-3|unset"}},
      {"creation as number, text, or unreadable",
       R"([{"Id":"a","Created":1700000000},{"Id":"b","Created":"2024-03-01T10:00:00.5+01:00"},
           {"Id":"c","Created":"2024-03-01"},{"Id":"d","Created":{}},{"Id":"e","Created":"0001-01-01T00:00:00Z"},
           {"Id":"f","Created":-62135596800}])",
       {"a||||||0|1700000000", "b||||||0|1709283600", "c||||||0|unset", "d||||||0|unset", "e||||||0|-62135596800",
        "f||||||0|-62135596800"}},
      {"whole IDs and digest are kept",
       R"([{"Id":"9c6f0724472873bb50a2","ParentId":"3b418d7b466ac6275a6b","Digest":"sha256:abc"}])",
       {"9c6f0724472873bb50a2|3b418d7b466ac6275a6b|||sha256:abc||0|unset"}},
      {"array with a non-object element", R"([{"Id":"a"},"b"])", {}},
      {"an image the tool lists once per name is read once",
       R"([{"Id":"a","Names":["x:1","y:2"]},{"Id":"b"},{"Id":"a","Names":["x:1","y:2"]},{},{}])",
       {"a||x|1||x:1,y:2|0|unset", "b||||||0|unset", "||||||0|unset", "||||||0|unset"}},
      {"text table",
       "REPOSITORY      TAG     IMAGE ID      CREATED      SIZE\n"
       "library/alpine  latest  9c6f07244728  2 weeks ago  8.08 MB\n"
       "library/alpine  latest  9c6f07244728  2 weeks ago  8.08MB\n"
       "library/busybox  1.36  aaaabbbbcccc  3 days ago  5kB\n"
       "big  v1  dddd  1.5GB\n"
       "plain  v1  eeee  now  512\n"
       "huge  v1  ffff  now  3TB\n"
       "neg  v1  0000  now  -5MB\n"
       "short  v1  1111  now\n"
       "twofields  only\n",
       {"9c6f07244728||library/alpine|latest|||0|unset", "9c6f07244728||library/alpine|latest|||8080000|unset",
        "aaaabbbbcccc||library/busybox|1.36|||5000|unset", "dddd||big|v1|||0|unset",
        "eeee||plain|v1|||512|unset", "ffff||huge|v1|||0|unset", "0000||neg|v1|||0|unset",
        "1111||short|v1|||0|unset"}},
  };
  // In the text table, the size is the last field and is read only from rows of five or more
  // fields. "8.08 MB" thus ends in a bare "MB" and gives 0, while "8.08MB" gives 8080000. An
  // unreadable size leaves 0 and keeps the row; a row of two fields is dropped. Rows with the same
  // ID both stay, unlike in JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseAll(c.output), ElementsAreArray(c.images));
  }
}

// The fraction matters to the collector, which reports 0 for the exact zero point but the real
// second for an instant half a second later.
TEST(ImageParserTest, CreationTextKeepsItsFraction) {
  const absl::Time zeroPoint = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  auto status = NewParser()->Parse(R"([{"Id":"a","Created":"0001-01-01T00:00:00.5Z"}])");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Images.size(), 1u);
  EXPECT_EQ(status->Images[0].Created, zeroPoint + absl::Milliseconds(500));
}

TEST(ImageParserTest, SplitsRepositoryAndTag) {
  auto parser = NewParser();
  // The cast reaches parseRepoTag on the concrete type. It is unchecked, so it holds only while
  // NewParser builds a defaultParser, and parser has to outlive the reference.
  const auto& p = static_cast<const defaultParser&>(*parser);
  struct Case {
    std::string name, repository, tag;
  } cases[] = {
      {"library/alpine:latest", "library/alpine", "latest"},
      {"reg:5000/app:v1", "reg", "5000/app:v1"},
      {"alpine", "alpine", "<none>"},
      {"alpine:", "alpine:", "<none>"},
      {":latest", ":latest", "<none>"},
      {"::x:y", "x", "y"},
      {"", "", "<none>"},
      {"caf\xff:v\xfe", "caf\xff", "v\xfe"},
  };
  for (const auto& c : cases) {
    auto [repository, tag] = p.parseRepoTag(c.name);
    EXPECT_EQ(repository, c.repository) << c.name;
    EXPECT_EQ(tag, c.tag) << c.name;
  }
}

TEST(ImageParserTest, SizeTexts) {
  struct Case {
    std::string text;
    int64_t bytes;
  } ok[] = {
      {"", 0},         {"0B", 0},        {"512", 512},           {"512b", 512},        {"5kB", 5000},
      {"8.08MB", 8080000}, {"1.5GB", 1500000000}, {" 2mb ", 2000000}, {"2 mb", 0}, {"3TB", 0},       {"10KiB", 0},
      {"1.", 1},       {".5kb", 500},    {"1.9", 1},             {"99999999999gb", std::numeric_limits<int64_t>::max()},
  };
  // Units are decimal and ignore case, so "1.5GB" is 1500000000. Unknown units such as "TB" or "
  // mb" give 0 rather than an error, and a result past the int64_t range is held at its maximum.
  for (const auto& c : ok) {
    auto bytes = parseSizeToBytes(c.text);
    ASSERT_TRUE(bytes) << c.text << ": " << bytes.error().Text();
    EXPECT_EQ(*bytes, c.bytes) << c.text;
  }
  // Text that doesn't begin with a well-formed number is an error. A lone space fails too,
  // although empty text counts as 0.
  for (std::string bad : {"MB", "-5MB", " ", "1.2.3MB", "."}) {
    EXPECT_FALSE(parseSizeToBytes(bad)) << bad;
  }
  EXPECT_EQ(parseSizeToBytes("MB").error().Text(), "no numeric value found");
}

// On its own a short line is an error; within a table, Parse skips it and goes on.
TEST(ImageParserTest, TextLineNeedsThreeFields) {
  auto img = parseImageLine("alpine latest");
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Text(), "insufficient fields in image line");
}

}  // namespace
}  // namespace corvath::metrics::image
