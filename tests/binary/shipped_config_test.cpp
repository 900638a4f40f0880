// The configuration file the package and scripts/run install: the service
// starts from it as shipped, and it brings the recommended engine settings
// (batched, overlapping commands; engine versions reused for five minutes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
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

// Every key of the shipped file, the commented-out ones too, is one the
// service knows, of the right type and passing its checks.
TEST(ShippedConfiguration, PassesTheCheckWithEveryCommentedKeySwitchedOn) {
  testsupport::EnsureFixedConfig();
  const std::string shipped = CORVATH_SOURCE_DIR "/config/corvath.yaml";
  auto asShipped = Process::Start(CORVATH_BINARY, {"--check-config", shipped});
  auto status = asShipped->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << asShipped->Stdout();
  EXPECT_EQ(asShipped->Stdout(), shipped + ": ok\n");

  // Uncommented, only what cannot stand on this machine or together is a
  // problem: a socket beside engines, a web file that is not there.
  // The opening comment is prose; after it, a commented line that reads as
  // a key or a list entry is switched on.
  const std::regex key(R"((\s*)# (\s*(- )?[A-Za-z_]+:( .*)?))");
  std::string all;
  bool prose = true;
  for (const std::string& line : Lines(testsupport::ReadFile(shipped))) {
    prose = prose && line.starts_with("#");
    std::smatch m;
    all += (!prose && std::regex_match(line, m, key) ? m[1].str() + m[2].str() : line) + "\n";
  }
  const std::string dir = testsupport::MakeTempDir(), path = dir + "/all.yaml";
  testsupport::WriteFile(path, all);
  auto everything = Process::Start(CORVATH_BINARY, {"--check-config", path});
  status = everything->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << everything->Stdout();
  for (const std::string& problem : Lines(everything->Stdout())) {
    EXPECT_THAT(problem, ::testing::AnyOf(HasSubstr("invalid engine.socket"), HasSubstr("web_config_file")))
        << all;
  }
}

}  // namespace
}  // namespace corvath
