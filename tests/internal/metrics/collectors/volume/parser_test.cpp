/*
 * Feeds listings of volumes to the parser, as JSON and as a plain text table, and compares the
 * records it builds. Each record is flattened by Describe into one line, so a whole listing can be
 * compared as a list of strings. Parsing succeeds for each case listed here, even for text that
 * yields no volume.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/metrics/collectors/volume/parser.h"

namespace corvath::metrics::volume {
namespace {

using ::testing::ElementsAreArray;

// name|driver|mountpoint|created|scope|anonymous,mounts,copyup,lock
std::string Describe(const Volume& v) {
  // The flags are printed as 0 or 1, and "unset" keeps a missing creation time apart from one at
  // second 0. Fractions of a second are lost here: 10:20:30.5 at +02:00 is 08:20:30.5 UTC and
  // prints as 1714551630.
  return fmt::format("{}|{}|{}|{}|{}|{:d},{},{:d},{}", v.Name, v.Driver, v.MountPoint,
                     v.Created ? std::to_string(absl::ToUnixSeconds(*v.Created)) : "unset", v.Scope, v.Anonymous,
                     v.MountCount, v.NeedsCopyUp, v.LockNumber);
}

TEST(VolumeParserTest, ReadsListings) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> volumes;
  } cases[] = {
      {"empty array", "[]", {}},
      {"null listing", "null", {}},
      {"no output at all", "", {}},
      {"null element", "[null]", {"|||unset||0,0,0,0"}},
      {"every key",
       R"([{"Name":"data1","Driver":"local","Mountpoint":"/srv/data1","CreatedAt":"2024-05-01T10:20:30.5+02:00",
            "Scope":"local","Anonymous":true,"MountCount":2.7,"NeedsCopyUp":true,"LockNumber":12}])",
       {"data1|local|/srv/data1|1714551630|local|1,2,1,12"}},
      {"wrong types are absent",
       R"([{"Name":1,"Driver":null,"Mountpoint":["/x"],"CreatedAt":1714551630,"Anonymous":"yes","MountCount":"2",
            "NeedsCopyUp":1,"LockNumber":false}])",
       {"|||unset||0,0,0,0"}},
      {"no mount point", R"([{"Name":"v","Driver":"local","CreatedAt":"yesterday"}])", {"v|local||unset||0,0,0,0"}},
      {"a key given twice: the last counts", R"([{"Name":"old","Driver":"local","Name":"new"}])",
       {"new|local||unset||0,0,0,0"}},
      {"array with a non-object element", R"([{"Name":"v","Driver":"local"},true])", {}},
      {"text table",
       "DRIVER      VOLUME NAME\n"
       "local       data1\n"
       "lonely\n"
       "local       data2   extra\n",
       {"data1|local||unset||0,0,0,0", "data2|local||unset||0,0,0,0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = defaultParser().Parse(c.output);
    ASSERT_TRUE(status);
    std::vector<std::string> got;
    for (const auto& v : status->Volumes) got.push_back(Describe(v));
    EXPECT_THAT(got, ElementsAreArray(c.volumes));
  }
}

// Called directly, the line gives an error, whereas Parse leaves the same line out of the table
// above and goes on.
TEST(VolumeParserTest, TextLineNeedsTwoFields) {
  auto vol = parseVolumeLine("lonely");
  ASSERT_FALSE(vol);
  EXPECT_EQ(vol.error().Text(), "insufficient fields in volume line");
}

}  // namespace
}  // namespace corvath::metrics::volume
