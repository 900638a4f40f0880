// The background disk-usage reading as the running service does it, against
// the fake engine: never in a scrape's way, one at a time, killed at stop,
// and a reading too old no longer served.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service_fixture.h"

namespace corvath::testsupport {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// One start of the fake engine, as starts.log records it.
struct Start {
  // Seconds since the Unix epoch, to be compared with WallNow().
  double at = 0;
  pid_t pid = 0;
  bool another = false;  // the previous start of the same command still ran
  std::string args;
};

// Uses the system clock because its value is set against times another process wrote; a steady
// clock need not share an epoch with them.
double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signal 0 sends nothing and only asks whether the process is there. One that has ended but was
// not yet reaped still counts as alive, so a check right after a stop has to poll.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gives the fake engine good answers for the scrape and for "system df -v". A test changes the
// latter through files beside its .out file: .sleep delays it, .err and .exit make it fail. What
// ran is read back from starts.log.
class DiskUsageBinaryTest : public FakeEngineServiceTest {
 protected:
  void SetUp() override {
    FakeEngineServiceTest::SetUp();
    LoadFixtures({"container/options", "pod/two_pods", "image/three_images", "network/listing", "volume/listing",
                  "system/info"});
    std::filesystem::copy_file(std::string(CORVATH_FIXTURES) + "/diskusage/system_df_-v.txt",
                               engineDir_ + "/system_df_-v.out");
  }

  // Rereads the whole log on each call. A line such as "1700000000.5 4321 0 system df -v" gives
  // the time, the pid, no other run and the arguments. As long as there is no log, there were no
  // starts.
  std::vector<Start> DiskUsageStarts() const {
    std::vector<Start> starts;
    if (!std::filesystem::exists(engineDir_ + "/starts.log")) return starts;
    for (const std::string& line : Lines(ReadFile(engineDir_ + "/starts.log"))) {
      Start s;
      char args[256] = {};
      int another = 0;
      long pid = 0;
      // The width 255 leaves room for the closing null in args. A line with fewer than four
      // fields, such as one still being written, is skipped.
      if (std::sscanf(line.c_str(), "%lf %ld %d %255[^\n]", &s.at, &pid, &another, args) != 4) continue;
      s.pid = static_cast<pid_t>(pid);
      s.another = another != 0;
      s.args = args;
      // Compared whole, so "system df -v --format json" is not counted.
      if (s.args == "system df -v") starts.push_back(s);
    }
    return starts;
  }

  // Waits (bounded) until the fake engine started the disk-usage command n times.
  std::vector<Start> WaitForStarts(std::size_t n) const {
    // At most 300 waits of 50 ms, about 15 seconds. On a timeout the shorter list comes back, so
    // the caller has to check the count.
    for (int i = 0; i < 300 && DiskUsageStarts().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return DiskUsageStarts();
  }

  std::string Scrape() {
    auto answer = HttpGet(port_, "/metrics");
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }
};

TEST_F(DiskUsageBinaryTest, ASlowReadingNeverDelaysAScrapeAndIsKilledAtStop) {
  // Written before the launch, as the service may start its first reading at once.
  WriteFile(engineDir_ + "/system_df_-v.sleep", "60");
  Launch(CORVATH_FAKE_PODMAN, "engine:\n  disk_usage_interval: 10m\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  auto starts = WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1u) << service_->Stderr();
  const Start reading = starts.front();

  const double asked = WallNow();
  const std::string body = Scrape();
  // The scrape began after the reading and was answered while it still ran.
  EXPECT_LT(reading.at, asked);
  // The reading sleeps for 60 seconds, so a scrape that waited for it would find it gone.
  EXPECT_TRUE(Alive(reading.pid)) << "the scrape waited for the reading";
  EXPECT_THAT(body, HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 1"));
  EXPECT_THAT(body, Not(HasSubstr("podman_volume_size_bytes")));
  EXPECT_THAT(body, Not(HasSubstr("podman_disk_usage_last_success_timestamp_seconds")));
  EXPECT_THAT(Calls(), Not(Contains("system df -v --format json")));

  service_->Signal(SIGTERM);
  ASSERT_TRUE(service_->Wait()) << service_->Stderr();
  // Polls for about five seconds, too short for the 60-second sleep to run out by itself in a
  // normal run.
  for (int i = 0; i < 100 && Alive(reading.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Alive(reading.pid)) << "the reading outlived the service";
  EXPECT_EQ(DiskUsageStarts().size(), 1u);
}

TEST_F(DiskUsageBinaryTest, ReadingsRunOneAtATimeEachCutAtTheInterval) {
  WriteFile(engineDir_ + "/system_df_-v.sleep", "60");
  Launch(CORVATH_FAKE_PODMAN, "engine:\n  disk_usage_interval: 1s\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  // A reading left alone would take 60 seconds and the wait ends after about 15, so a third start
  // proves that the earlier readings were cut off.
  const auto starts = WaitForStarts(3);
  ASSERT_GE(starts.size(), 3u) << service_->Stderr();
  for (const Start& s : starts) EXPECT_FALSE(s.another) << "two readings at once at " << s.at;
  // The last start is left out, as it may still be running.
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_FALSE(Alive(starts[i].pid)) << "a reading left running";
  EXPECT_THAT(Scrape(), HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 1"));
}

TEST_F(DiskUsageBinaryTest, TheLatestGoodReadingIsServedUntilItIsThreeIntervalsOld) {
  Launch(CORVATH_FAKE_PODMAN, "engine:\n  disk_usage_interval: 1s\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  ASSERT_GE(WaitForStarts(1).size(), 1u);
  std::string body;
  // A start does not mean that the reading has ended, so scrape until its sizes show up.
  for (int i = 0; i < 100; ++i) {
    body = Scrape();
    if (body.find("podman_volume_size_bytes") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(body, HasSubstr("podman_volume_size_bytes{name=\"corvath-data\"} 5e+06"));
  EXPECT_THAT(body, HasSubstr("podman_image_unique_size_bytes{id=\"009e72690ab3\",repository=\"localhost/corvath-busybox\",tag=\"latest\"} 1.998e+06"));
  EXPECT_THAT(body, HasSubstr("podman_image_containers{id=\"009e72690ab3\",repository=\"localhost/corvath-busybox\",tag=\"latest\"} 6"));
  EXPECT_THAT(body, HasSubstr("podman_disk_usage_last_success_timestamp_seconds "));

  // From now on every reading fails.
  WriteFile(engineDir_ + "/system_df_-v.err", "Error: storage is locked\n");
  // The error text goes in first, so that no reading ends with 125 before the text is there and
  // counts as a different error.
  WriteFile(engineDir_ + "/system_df_-v.exit", "125");
  const std::size_t before = DiskUsageStarts().size();
  // With one second between readings, four more starts span about the three intervals after which
  // the old reading is dropped; the loop below allows for the rest.
  ASSERT_GE(WaitForStarts(before + 4).size(), before + 4);
  for (int i = 0; i < 100; ++i) {
    body = Scrape();
    if (body.find("podman_volume_size_bytes") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(body, Not(HasSubstr("podman_volume_size_bytes")));
  EXPECT_THAT(body, Not(HasSubstr("podman_image_unique_size_bytes")));
  // When it last succeeded stays known.
  EXPECT_THAT(body, HasSubstr("podman_disk_usage_last_success_timestamp_seconds "));
  EXPECT_THAT(body, HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 1"));
  // One warning for the one error, however many readings failed with it.
  const std::string err = service_->Stderr();
  std::size_t warned = 0;
  // Stepping on by one gets past the match just found; without it find would return the same place
  // forever.
  for (std::size_t at = 0; (at = err.find("Disk usage reading failed", at)) != std::string::npos; ++at) ++warned;
  EXPECT_EQ(warned, 1u) << err;
}

TEST_F(DiskUsageBinaryTest, EachPartGoesWithItsKindSwitchedOnAndAskedFor) {
  Launch(CORVATH_FAKE_PODMAN, "engine:\n  disk_usage_interval: 10m\ncollectors:\n  image: false\n");
  ASSERT_TRUE(WaitForPort(port_)) << service_->Stderr();
  std::string body;
  for (int i = 0; i < 100 && body.find("podman_volume_size_bytes") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    body = Scrape();
  }
  EXPECT_THAT(body, HasSubstr("podman_volume_size_bytes{name=\"corvath-data\"} 5e+06"));
  EXPECT_THAT(body, HasSubstr("podman_disk_usage_duration_seconds "));
  // The prefix covers the image collector's own families as well as the sizes from the reading.
  EXPECT_THAT(body, Not(HasSubstr("podman_image_")));
  // A scrape that asks for the volumes alone gets their sizes and nothing else of the reading.
  auto volumes = HttpGet(port_, "/metrics?collect[]=volume");
  ASSERT_EQ(volumes.status, 200) << volumes.body;
  EXPECT_THAT(volumes.body, HasSubstr("podman_volume_size_bytes{name=\"corvath-data\"} 5e+06"));
  EXPECT_THAT(volumes.body, Not(HasSubstr("podman_disk_usage_duration_seconds")));
  auto containers = HttpGet(port_, "/metrics?collect[]=container");
  ASSERT_EQ(containers.status, 200) << containers.body;
  EXPECT_THAT(containers.body, Not(HasSubstr("podman_volume_size_bytes")));
}

}  // namespace
}  // namespace corvath::testsupport
