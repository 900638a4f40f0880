// The configuration file the package and scripts/run install: the service
// starts from it as shipped, and it brings the recommended engine settings
// (batched, overlapping commands; engine versions reused for five minutes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpGet;
using testsupport::Process;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ShippedConfiguration, StartsTheServiceInFastModeWithTheVersionsReused) {
  testsupport::EnsureFixedConfig();
  const std::string dir = testsupport::MakeTempDir(), engine = dir + "/engine";
  std::filesystem::create_directories(engine);
  for (const char* folder : {"engine/one_container", "pod/two_pods", "image/three_images", "network/listing",
                             "volume/listing", "system/info"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(CORVATH_FIXTURES) + "/" + folder)) {
      std::filesystem::copy_file(entry.path(), engine + "/" + entry.path().filename().string());
    }
  }
  // The shipped file as it is, then what a test must change: later keys win.
  const int port = testsupport::FreePort();
  const std::string config = dir + "/corvath.yaml";
  testsupport::WriteFile(config, testsupport::ReadFile(CORVATH_SOURCE_DIR "/config/corvath.yaml") +
                                     "\nport: " + std::to_string(port) + "\nlog:\n  log_path: " + dir +
                                     "/exporter.log\npodman_path: " CORVATH_FAKE_PODMAN "\n");
  auto svc = Process::Start(CORVATH_BINARY, {"-c", config}, {"FAKE_PODMAN_DIR=" + engine});
  ASSERT_TRUE(testsupport::WaitForPort(port)) << svc->Stderr();

  for (int scrape = 0; scrape < 2; ++scrape) {
    auto res = HttpGet(port, "/metrics");
    ASSERT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 1")) << svc->Stderr();
  }
  const auto calls = Lines(testsupport::ReadFile(engine + "/calls.log"));
  // Both pods in one inspection, as fast mode batches them.
  EXPECT_THAT(calls, ::testing::Contains(::testing::MatchesRegex("pod inspect [0-9a-f]+ shortpod01|pod inspect shortpod01 [0-9a-f]+")))
      << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "system info --format json"), 1) << "versions were not reused";
  svc.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvath
