/*
 * Tests the readers of the service's answers in two ways. ReadBoth runs captured answers through
 * the service's readers and the tool's parser in the order of a scrape: the listing creates the
 * records, then statistics and inspections are written into them. The first test compares the
 * resulting records by container name, and the second pins the service's exact numbers. The other
 * tests hand small JSON texts to one reader at a time to fix what counts as unset, what is skipped
 * and what makes an answer fail.
 */
#include "internal/metrics/collectors/container/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/container/container_print.h"
#include "support/process.h"

namespace corvath::metrics::container {
namespace {

using ::testing::HasSubstr;

// Answers of a real REST service and, in tool/, the tool's outputs for the
// same objects, captured together by tests/fixtures/rest/capture.sh.
std::string Rest(const std::string& name) { return testsupport::ReadFile(CORVATH_FIXTURES "/rest/" + name); }

// rest and tool go through all three steps; toolAfter gets a listing and statistics but no
// inspection, so beyond the listing only its statistics can be compared with the other two.
struct Engine {
  Status rest, tool;
  Status toolAfter;  // the tool's statistics again, just after the service's
};

// Both sources read the way a scrape reads them: listing, statistics, then
// one inspection per container.
Engine ReadBoth() {
  // The checks here are EXPECT_*, because the ASSERT_* macros return without a value and can't be
  // used in a function that returns one. After a failed parse the code goes on with an empty
  // Status, and it is the caller's check on the number of containers that ends the test.
  Engine e;
  auto rest = ReadRestListing(Rest("containers_json.json"));
  EXPECT_TRUE(rest) << rest.error().Text();
  e.rest = rest.value_or(Status{});
  // Has to follow the listing: the merge fills in records that are already in e.rest, matched by
  // ID, and adds none for containers it doesn't find there.
  auto merged = MergeRestStats(Rest("containers_stats.json"), e.rest);
  EXPECT_TRUE(merged) << merged.error().Text();

  auto parser = NewParser();
  auto tool = parser->Parse(Rest("tool/ps.json"));
  EXPECT_TRUE(tool) << tool.error().Text();
  e.tool = tool.value_or(Status{});
  EXPECT_TRUE(parser->ParseStats(Rest("tool/stats.json"), e.tool));
  // The same ps.json is parsed a second time, so toolAfter has the same containers and names as
  // tool and differs only in the statistics merged next.
  e.toolAfter = parser->Parse(Rest("tool/ps.json")).value_or(Status{});
  EXPECT_TRUE(parser->ParseStats(Rest("tool/stats_after.json"), e.toolAfter));

  core::JSONParser json;
  for (auto& c : e.rest.Containers) {
    // The captured inspections are filed under the first 12 characters of the container's ID. The
    // reader writes into c, so the loop has to take the records by reference.
    auto r = ReadRestInspection(json, Rest("container_" + c.ID.substr(0, 12) + ".json"), c);
    EXPECT_TRUE(r) << c.ID << ": " << r.error().Text();
  }
  for (auto& c : e.tool.Containers) {
    EXPECT_TRUE(ContainerCollector::parseInspectOutput(json, Rest("tool/inspect_" + c.ID.substr(0, 12) + ".json"), c));
  }
  return e;
}

// Returns a pointer into s, or null if no container has the name. The pointer is good only while s
// lives and its Containers vector isn't changed, which is why the tests keep the Engine in a local
// variable.
const Container* ByName(const Status& s, const std::string& name) {
  for (const auto& c : s.Containers) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// The service's reading lies between the tool's readings just before and
// after it, give or take the tool's rounding: it prints sizes with four
// significant digits ("262.1kB").
template <typename Number>
void ExpectBetween(Number exact, Number before, Number after, const std::string& what) {
  // The two readings are put in order first, since a value such as memory use may fall between
  // them. The tolerance is a thousandth of the higher reading but at least 1. With "262.1kB" on
  // both sides, low and high are 262100 and the tolerance is 262.1, so the service's 262144
  // passes, being 44 off. Rounding to four digits is off by at most one part in two thousand,
  // which this covers.
  const double low = static_cast<double>(std::min(before, after)), high = static_cast<double>(std::max(before, after));
  const double tolerance = std::max(1.0, high * 1e-3);
  EXPECT_GE(static_cast<double>(exact), low - tolerance) << what << ": " << exact << " vs " << before << ".." << after;
  EXPECT_LE(static_cast<double>(exact), high + tolerance) << what << ": " << exact << " vs " << before << ".." << after;
}

TEST(ContainerRestTest, GivesTheToolsRecordsForTheSameContainers) {
  Engine e = ReadBoth();
  // The fixed count keeps the loop below from passing without comparing anything: ReadBoth hands
  // back empty records when a listing can't be parsed.
  ASSERT_EQ(e.rest.Containers.size(), 6u);
  ASSERT_EQ(e.rest.Containers.size(), e.tool.Containers.size());
  for (const auto& want : e.tool.Containers) {
    const Container* got = ByName(e.rest, want.Name);
    // toolAfter was parsed from the same ps.json as e.tool, so a name taken from one is found in
    // the other.
    const Container* after = ByName(e.toolAfter, want.Name);
    ASSERT_NE(got, nullptr) << want.Name;
    SCOPED_TRACE(want.Name);
    // Listing and inspection: identical.
    EXPECT_EQ(got->ID, want.ID);
    EXPECT_EQ(got->Image, want.Image);
    EXPECT_EQ(got->Status, want.Status);
    EXPECT_EQ(got->Running, want.Running);
    EXPECT_EQ(got->State, want.State);
    EXPECT_EQ(got->PodID, want.PodID);
    // The tool's listing leaves the pod's name empty; the service names it.
    if (!want.PodID.empty()) {
      // Checks that the tool's side really is empty, so the test tells the maintainer if a new
      // capture starts to carry the name and the two sources can be compared directly.
      EXPECT_EQ(want.PodName, "");
      EXPECT_EQ(got->PodName, "corvath-pod");
    } else {
      EXPECT_EQ(got->PodName, "");
    }
    EXPECT_EQ(got->Ports, want.Ports);
    EXPECT_EQ(got->Created, want.Created);
    EXPECT_EQ(got->Started, want.Started);
    EXPECT_EQ(got->Exited, want.Exited);
    EXPECT_EQ(got->ExitCode, want.ExitCode);
    EXPECT_EQ(got->Health, want.Health);
    EXPECT_EQ(got->RootfsSize, want.RootfsSize);
    EXPECT_EQ(got->RwSize, want.RwSize);
    EXPECT_EQ(got->Labels, want.Labels);
    EXPECT_EQ(got->RestartCount, want.RestartCount);
    EXPECT_EQ(got->OOMKilled, want.OOMKilled);
    EXPECT_EQ(got->CPULimitCores, want.CPULimitCores);
    EXPECT_EQ(got->HealthFailingStreak, want.HealthFailingStreak);
    // Statistics: the same nanoseconds and counts; sizes exact here, rounded there.
    if (want.CPUSeconds == after->CPUSeconds) {
      EXPECT_EQ(got->CPUSeconds, want.CPUSeconds);
    }
    ExpectBetween(got->CPUSeconds, want.CPUSeconds, after->CPUSeconds, "CPU");
    ExpectBetween(got->PIDs, want.PIDs, after->PIDs, "PIDs");
    ExpectBetween(got->MemoryUsage, want.MemoryUsage, after->MemoryUsage, "memory usage");
    ExpectBetween(got->MemoryLimit, want.MemoryLimit, after->MemoryLimit, "memory limit");
    ExpectBetween(got->NetInputBytes, want.NetInputBytes, after->NetInputBytes, "network input");
    ExpectBetween(got->NetOutputBytes, want.NetOutputBytes, after->NetOutputBytes, "network output");
    ExpectBetween(got->BlockInput, want.BlockInput, after->BlockInput, "block input");
    ExpectBetween(got->BlockOutput, want.BlockOutput, after->BlockOutput, "block output");
  }
}

TEST(ContainerRestTest, StatisticsAreTheServicesExactNumbers) {
  Engine e = ReadBoth();
  const Container* web = ByName(e.rest, "web");
  // The pointer is used in the lines below, so a missing container has to end the test here.
  ASSERT_NE(web, nullptr);
  // containers_stats.json: "MemUsage":262144 where the tool prints "262.1kB".
  EXPECT_EQ(web->MemoryUsage, 262144);
  EXPECT_EQ(ByName(e.tool, "web")->MemoryUsage, 262100);
  EXPECT_EQ(web->MemoryLimit, 25275904000);
  EXPECT_EQ(web->NetInputBytes, 542);
  EXPECT_EQ(web->NetOutputBytes, 2886);
  // The service counts CPU time in nanoseconds, so 165016191 becomes 0.165016191 seconds. Most
  // such fractions have no exact binary form, hence the comparison that allows for rounding in the
  // last places.
  EXPECT_DOUBLE_EQ(web->CPUSeconds, 0.165016191);
  // The tool has no system CPU time at all.
  EXPECT_DOUBLE_EQ(web->CPUSystemSeconds, 0.020);
  EXPECT_EQ(ByName(e.tool, "web")->CPUSystemSeconds, 0);
  // Both containers must read zero; numbers of a running container merged into the wrong record
  // would show up here.
  for (const char* stopped : {"fresh", "failed"}) {
    const Container* c = ByName(e.rest, stopped);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->CPUSeconds, 0);
    EXPECT_EQ(c->MemoryUsage, 0);
  }
}

TEST(ContainerRestTest, ListingTimes) {
  // The texts and numbers mean the same moments. 2026-12-16T08:18:02Z is 1797409082, and the
  // fraction .841953942 is cut off, as rounding would give 1797409083. 09:18:02+01:00 is an hour
  // ahead of UTC and so gives 1797409082 as well. The start of year 1, written as text or as
  // -62135596800, means that the time was not set and must not come out as a large negative
  // number.
  struct Case {
    std::string name, element;
    std::optional<int64_t> created, started, exited;
  } cases[] = {
      {"text creation time", R"({"Created":"2026-12-16T08:18:02.841953942Z","StartedAt":1797409083})", 1797409082,
       1797409083, std::nullopt},
      {"offset", R"({"Created":"2026-12-16T09:18:02+01:00"})", 1797409082, std::nullopt, std::nullopt},
      {"a number as the tool gives it", R"({"Created":1797409082})", 1797409082, std::nullopt, std::nullopt},
      {"zero time is unset",
       R"({"Created":"0001-01-01T00:00:00Z","StartedAt":-62135596800,"ExitedAt":-62135596800})", std::nullopt,
       std::nullopt, std::nullopt},
      {"unreadable text", R"({"Created":"yesterday"})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto status = ReadRestListing("[" + c.element + "]");
    ASSERT_TRUE(status) << c.name << ": " << status.error().Text();
    // A time that is unset or can't be read costs only that field: the container itself stays in
    // the listing.
    ASSERT_EQ(status->Containers.size(), 1u) << c.name;
    const Container& got = status->Containers[0];
    EXPECT_EQ(got.Created, c.created) << c.name;
    EXPECT_EQ(got.Started, c.started) << c.name;
    EXPECT_EQ(got.Exited, c.exited) << c.name;
  }
}

TEST(ContainerRestTest, AnswersThatAreNotTheListingFail) {
  // Valid JSON isn't enough: an object instead of an array fails, and so does an array whose
  // elements aren't objects. The service's own error object and the tool's table for people are
  // refused in the same way.
  for (std::string answer : {"", "not json", "{}", "[1,2]", R"({"cause":"x","message":"y","response":500})",
                             "CONTAINER ID  IMAGE  COMMAND\n1c8909dd31dc  busybox  sh\n"}) {
    auto status = ReadRestListing(answer);
    ASSERT_FALSE(status) << answer;
    EXPECT_THAT(status.error().Text(), HasSubstr("failed to parse container listing")) << answer;
  }
  // An empty array is a good answer that says there are no containers. It has to stay distinct
  // from an unreadable one, or an idle machine would be reported as a failed scrape.
  auto none = ReadRestListing("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Containers.empty());
}

TEST(ContainerRestTest, StatisticsAnswers) {
  const std::string id = "bac166ff5b5fef39a2db50d88723ae52e53e525d204122649b7611b7fcbf3002";
  // Gives a record with nothing but its ID set, so a comparison with Container{.ID = id} reveals a
  // write to any compared field.
  auto fresh = [&] {
    Status s;
    s.Containers.push_back(Container{.ID = id});
    return s;
  };
  // Podman 5 adds per-interface counts beside the totals.
  Status s = fresh();
  ASSERT_TRUE(MergeRestStats(R"({"Error":null,"Stats":[{"ContainerID":")" + id + R"(","CPUNano":2500000000,
      "CPUSystemNano":1000000001,"PIDs":3,"MemUsage":1024,"MemLimit":2048,"NetInput":30,"NetOutput":40,
      "BlockInput":5,"BlockOutput":6,"Network":{
        "eth0":{"RxBytes":10,"RxPackets":1,"RxDropped":2,"RxErrors":3,"TxBytes":20,"TxPackets":4,"TxDropped":5,"TxErrors":6},
        "eth1":{"RxBytes":20,"RxPackets":10,"RxDropped":20,"RxErrors":30,"TxBytes":20,"TxPackets":40,"TxDropped":50,"TxErrors":60}}}]})",
                             s));
  const Container& c = s.Containers[0];
  // 2500000000 ns is 2.5 s, which binary holds exactly, so plain equality will do; 1.000000001 in
  // the next line has no exact form.
  EXPECT_EQ(c.CPUSeconds, 2.5);
  EXPECT_DOUBLE_EQ(c.CPUSystemSeconds, 1.000000001);
  EXPECT_EQ(c.PIDs, 3);
  EXPECT_EQ(c.MemoryUsage, 1024);
  EXPECT_EQ(c.MemoryLimit, 2048);
  // The bytes of the two interfaces add up to the totals beside them, 10 + 20 = 30 and 20 + 20 =
  // 40. Counting both sources would give 60 and 80.
  EXPECT_EQ(c.NetInputBytes, 30);
  EXPECT_EQ(c.NetOutputBytes, 40);
  EXPECT_EQ(c.BlockInput, 5);
  EXPECT_EQ(c.BlockOutput, 6);
  // These counts have no total in the answer and are summed over the interfaces: 1 + 10 = 11
  // packets, 2 + 20 = 22 dropped, 3 + 30 = 33 errors. Each sum is different, so two fields that
  // got swapped would be noticed.
  EXPECT_EQ(c.NetInputPackets, 11);
  EXPECT_EQ(c.NetInputDropped, 22);
  EXPECT_EQ(c.NetInputErrors, 33);
  EXPECT_EQ(c.NetOutputPackets, 44);
  EXPECT_EQ(c.NetOutputDropped, 55);
  EXPECT_EQ(c.NetOutputErrors, 66);

  // Statistics of containers not listed, or named by a short ID, change nothing.
  Status other = fresh();
  // "bac166ff5b5f" is the start of the listed ID and still doesn't match, as the whole ID is
  // compared. The 7 isn't an object and is passed over, where the listing reader would fail on
  // such an element.
  ASSERT_TRUE(MergeRestStats(R"({"Stats":[{"ContainerID":"bac166ff5b5f","MemUsage":1},{"ContainerID":"ff","PIDs":2},7]})",
                             other));
  EXPECT_EQ(other.Containers[0], Container{.ID = id});
  // A null Stats is accepted as no statistics, whereas the list below shows that a missing Stats
  // or one of another type is an error.
  ASSERT_TRUE(MergeRestStats(R"({"Error":null,"Stats":null})", other));

  // The last answer has a well-formed Stats array but also an Error text, and that alone makes the
  // merge fail.
  for (std::string bad : {"", "[]", "{}", R"({"Stats":{}})", R"({"Error":"container is paused","Stats":[]})"}) {
    // Each bad answer gets a new record, so the check that a failed merge changed nothing doesn't
    // depend on the answers before it.
    Status untouched = fresh();
    EXPECT_FALSE(MergeRestStats(bad, untouched)) << bad;
    EXPECT_EQ(untouched.Containers[0], Container{.ID = id}) << bad;
  }
}

TEST(ContainerRestTest, InterfaceSumsStopAtTheEndsOfTheRange) {
  // Each count alone fits; their sum does not.
  struct Case {
    // The counts are kept as text and put into the JSON as they stand, so the exponent form "9e18"
    // has to be read as an integer too. 9e18 + 9e18 is 1.8e19, above the largest int64_t of
    // 9223372036854775807, and stops there. Signed overflow is undefined in C++, so the limit has
    // to be applied without first making the sum in int64_t.
    std::string rx0, rx1;
    int64_t want;
  } cases[] = {
      {"9e18", "9e18", std::numeric_limits<int64_t>::max()},
      {"9223372036854775807", "1", std::numeric_limits<int64_t>::max()},
      {"-9e18", "-9e18", std::numeric_limits<int64_t>::min()},
      {"9e18", "-9e18", 0},
  };
  const std::string id = "bac166ff5b5fef39a2db50d88723ae52e53e525d204122649b7611b7fcbf3002";
  for (const auto& c : cases) {
    Status s;
    s.Containers.push_back(Container{.ID = id});
    ASSERT_TRUE(MergeRestStats(R"({"Stats":[{"ContainerID":")" + id + R"(","Network":{"eth0":{"RxPackets":)" + c.rx0 +
                                   R"(},"eth1":{"RxPackets":)" + c.rx1 + "}}}]}",
                               s));
    EXPECT_EQ(s.Containers[0].NetInputPackets, c.want) << c.rx0 << " + " << c.rx1;
  }
}

TEST(ContainerRestTest, Inspections) {
  // Health is a code: 0 healthy, 1 unhealthy, 2 starting and -1 for no health check, whether the
  // status is empty or the whole object is absent. The sizes are optional, since 0 bytes is a real
  // size and has to differ from one not given.
  struct Case {
    std::string name, answer;
    int64_t health;
    std::optional<int64_t> rootfs, rw;
  } cases[] = {
      {"healthy", R"({"State":{"Health":{"Status":"healthy"}}})", 0, {}, {}},
      {"unhealthy", R"({"State":{"Health":{"Status":"unhealthy"}}})", 1, {}, {}},
      {"starting", R"({"State":{"Health":{"Status":"starting"}}})", 2, {}, {}},
      {"no health check", R"({"State":{"Health":{"Status":""}}})", -1, {}, {}},
      {"no health object (Podman 5)", R"({"State":{"Status":"running"}})", -1, {}, {}},
      {"sizes", R"({"State":{},"SizeRootFs":1997916,"SizeRw":12})", -1, 1997916, 12},
      {"sizes of another type", R"({"SizeRootFs":"big","SizeRw":null})", -1, {}, {}},
  };
  for (const auto& c : cases) {
    // The fields start with values that no row expects, so a reader that merely skipped an absent
    // key would leave 7 or 1 behind and fail the test.
    Container got{.Health = 7, .RootfsSize = 1, .RwSize = 1};
    core::JSONParser json;
    ASSERT_TRUE(ReadRestInspection(json, c.answer, got)) << c.name;
    EXPECT_EQ(got.Health, c.health) << c.name;
    EXPECT_EQ(got.RootfsSize, c.rootfs) << c.name;
    EXPECT_EQ(got.RwSize, c.rw) << c.name;
  }
  // The service answers with a bare object, so an array fails here, even though an array is the
  // form parseInspectOutput reads.
  for (std::string bad : {"", "[{}]", "null", "no such container"}) {
    Container got;
    core::JSONParser json;
    EXPECT_FALSE(ReadRestInspection(json, bad, got)) << bad;
  }
}

// What the extra families read: the tool's inspection (an array) and the
// service's (the object alone) must give the same for the same object.
TEST(ContainerRestTest, InspectionsOfBothSourcesGiveRestartsOOMCPULimitAndStreak) {
  // NanoCpus comes first for the CPU limit: 500000000 / 1e9 gives 0.5 cores, though quota over
  // period would be 200000 / 100000 = 2. With NanoCpus at 0, 150000 / 100000 gives 1.5. A zero
  // period or a negative quota gives no limit. The streak counts only beside a status that isn't
  // blank, so "healthy" with 0 gives 0 but " " with 2 gives nothing. A restart count of 1.7 is cut
  // to 1.
  struct Case {
    std::string name, object;
    std::optional<int64_t> restarts;
    std::optional<bool> oom;
    std::optional<double> cores;
    std::optional<int64_t> streak;
  } cases[] = {
      {"Podman 4.3, nothing set",
       R"({"RestartCount":0,"State":{"OOMKilled":false,"Health":{"Status":"","FailingStreak":0}},
           "HostConfig":{"NanoCpus":0,"CpuPeriod":0,"CpuQuota":0}})",
       0, false, {}, {}},
      {"restarted, OOM-killed", R"({"RestartCount":4,"State":{"OOMKilled":true}})", 4, true, {}, {}},
      {"nano-CPUs", R"({"HostConfig":{"NanoCpus":500000000,"CpuPeriod":100000,"CpuQuota":200000}})", {}, {}, 0.5, {}},
      {"quota over period", R"({"HostConfig":{"NanoCpus":0,"CpuPeriod":100000,"CpuQuota":150000}})", {}, {}, 1.5, {}},
      {"quota without period", R"({"HostConfig":{"CpuPeriod":0,"CpuQuota":150000}})", {}, {}, {}, {}},
      {"unlimited quota", R"({"HostConfig":{"CpuPeriod":100000,"CpuQuota":-1}})", {}, {}, {}, {}},
      {"settings of another type", R"({"HostConfig":{"NanoCpus":"1e9","CpuPeriod":"1","CpuQuota":"1"}})", {}, {}, {}, {}},
      {"health check failing", R"({"State":{"Health":{"Status":"unhealthy","FailingStreak":3}}})", {}, {}, {}, 3},
      {"health check passing", R"({"State":{"Health":{"Status":"healthy","FailingStreak":0}}})", {}, {}, {}, 0},
      {"no health check, blank status", R"({"State":{"Health":{"Status":" ","FailingStreak":2}}})", {}, {}, {}, {}},
      {"streak of another type", R"({"State":{"Health":{"Status":"starting","FailingStreak":"1"}}})", {}, {}, {}, {}},
      {"wrong types", R"({"RestartCount":"2","State":{"OOMKilled":1},"HostConfig":[]})", {}, {}, {}, {}},
      {"state of another type", R"({"State":"running","RestartCount":1.7})", 1, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier reading left is never kept.
    const Container before{.RestartCount = 9, .OOMKilled = true, .CPULimitCores = 9, .HealthFailingStreak = 9};
    Container rest = before, tool = before;
    core::JSONParser json;
    ASSERT_TRUE(ReadRestInspection(json, c.object, rest));
    // The same object in brackets is the tool's form of the answer, so both readers see identical
    // content.
    ASSERT_TRUE(ContainerCollector::parseInspectOutput(json, "[" + c.object + "]", tool));
    // Compares the whole records, which also covers fields without a column in the table, such as
    // Health.
    EXPECT_EQ(rest, tool);
    EXPECT_EQ(rest.RestartCount, c.restarts);
    EXPECT_EQ(rest.OOMKilled, c.oom);
    EXPECT_EQ(rest.CPULimitCores, c.cores);
    EXPECT_EQ(rest.HealthFailingStreak, c.streak);
  }
}

}  // namespace
}  // namespace corvath::metrics::container
