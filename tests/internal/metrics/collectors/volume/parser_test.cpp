/*
 * Checks how a volume listing, as JSON or as a text table, becomes Volume records. Whole outputs
 * go through defaultParser().Parse, and Describe flattens each record into one line so that the
 * cases can state their records as plain strings. Creation times are also compared as instants,
 * because the flattened form keeps whole seconds only. parseVolumeLine is called directly for an
 * error that Parse does not pass on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <optional>

#include "internal/metrics/collectors/volume/volume.h"

namespace corvath::metrics::volume {
namespace {

using ::testing::ElementsAreArray;

// name|driver|mountpoint|created|scope|anonymous,mounts,copyup,lock
std::string Describe(const Volume& v) {
  // Prints flags as 0 or 1 and a missing time as "unset", so an absent time cannot pass for second
  // 0 of the Unix epoch.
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
  // Parse succeeds in each case: a wrong type leaves its field empty and a null element gives an
  // empty record, but a true beside the volume "v" drops the whole array. In the table, "lonely"
  // gives no record and "extra" is ignored. 10:20:30.5+02:00 is 08:20:30.5 UTC, printed as
  // 1714551630; a mount count of 2.7 is cut to 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = defaultParser().Parse(c.output);
    ASSERT_TRUE(status);
    std::vector<std::string> got;
    for (const auto& v : status->Volumes) got.push_back(Describe(v));
    EXPECT_THAT(got, ElementsAreArray(c.volumes));
  }
}

TEST(VolumeParserTest, ReadsCreationTimes) {
  const absl::Time zeroPoint = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  struct Case {
    std::string createdAt;
    std::optional<absl::Time> created;
  } cases[] = {
      {"2024-05-01T10:20:30.5+02:00", absl::FromUnixMillis(1714551630500)},
      {"yesterday", std::nullopt},
      {"0001-01-01T00:00:00Z", zeroPoint},
      {"0001-01-01T01:00:00+01:00", zeroPoint},
      {"0001-01-01T00:00:00.5Z", zeroPoint + absl::Milliseconds(500)},
      {"0001-01-01T00:00:01Z", zeroPoint + absl::Seconds(1)},
  };
  for (const auto& c : cases) {
    auto status = defaultParser().Parse(fmt::format(R"([{{"Name":"v","CreatedAt":"{}"}}])", c.createdAt));
    ASSERT_TRUE(status) << c.createdAt;
    ASSERT_EQ(status->Volumes.size(), 1u) << c.createdAt;
    // Compares to the fraction of a second. 01:00 at +01:00 is the zero point too, and the parser
    // keeps that instant as a set time; turning it into 0 is left to the collector.
    EXPECT_EQ(status->Volumes[0].Created, c.created) << c.createdAt;
  }
}

TEST(VolumeParserTest, TextLineNeedsTwoFields) {
  // Parse skips such a line without an error, so a direct call is needed to see the message.
  auto vol = parseVolumeLine("lonely");
  ASSERT_FALSE(vol);
  EXPECT_EQ(vol.error().Text(), "insufficient fields in volume line");
}

}  // namespace
}  // namespace corvath::metrics::volume
