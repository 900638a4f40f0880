// Reading the configuration file at start-up, and the server's log set-up from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "internal/server/server.h"
#include "internal/settings/settings.h"
#include "pkg/logger/logger.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace corvath::server {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using ::testing::HasSubstr;

// What start-up takes from the file's log, address, port, metricsPath and
// podman_path keys.
struct Taken {
  logger::Config logging;
  // These initialisers are the values start-up has to fall back on, so a Taken built from nothing
  // is what the cases expect when the file gives nothing usable.
  std::vector<std::string> listen = {"127.0.0.1:8080"};
  std::string metricsPath = "/metrics";
  std::string podmanPath;

  // Fills the struct by position, so the order here must follow the members: metricsPath and
  // podmanPath are both strings, and swapping them would still compile.
  static Taken Of(const settings::Settings& s) {
    return {s.server.logging, s.server.listen, s.server.metricsPath, s.engines.engine.podmanPath};
  }
  // Only these four logging fields take part in the comparison. A further logging setting has to
  // be added here before a case can notice it.
  bool operator==(const Taken& o) const {
    return logging.Level == o.logging.Level && logging.LogPath == o.logging.LogPath &&
           logging.MaxSize == o.logging.MaxSize && logging.MaxAge == o.logging.MaxAge && listen == o.listen &&
           metricsPath == o.metricsPath && podmanPath == o.podmanPath;
  }
};
const Taken kDefaults{};

// GoogleTest prints this text when a comparison fails. The test for an empty list is needed
// because listen[0] does not exist there.
std::ostream& operator<<(std::ostream& out, const Taken& t) {
  return out << "listen " << (t.listen.empty() ? "" : t.listen[0]) << ", level " << t.logging.Level;
}

// A server set up with the file's settings.
std::unique_ptr<Server> ServerWith(logger::Logger& log, const std::string& yaml) {
  const std::string path = testsupport::MakeTempDir() + "/corvath.yaml";
  testsupport::WriteFile(path, yaml);
  // Loading logs messages of its own. They go to a separate capture so that a case can compare
  // everything in its own log with what setupLog wrote.
  testsupport::LogCapture quiet;
  logger::Logger loadLog = quiet.MakeLogger();
  settings::Settings s = settings::Load(path, loadLog);
  return std::make_unique<Server>(log, "corvath", "1.0.0", s.server, config::Options{},
                                  std::make_shared<prometheus::GatherRegistry>());
}

// Keeps order, level and message but drops the attached fields, which makes a whole log comparable
// with one EXPECT_EQ.
std::vector<std::pair<Level, std::string>> Log(const testsupport::LogCapture& rec) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& e : rec.Entries()) out.emplace_back(e.level, e.message);
  return out;
}

TEST(LoadConfig, OverlaysTheDefaultsWithTheFile) {
  std::string dir = testsupport::MakeTempDir();
  Taken portOnly;
  portOnly.listen = {"127.0.0.1:9100"};
  Taken wrongPortType;
  wrongPortType.listen = {"0.0.0.0:8080"};
  wrongPortType.logging.Level = "info";
  const struct {
    const char* name;
    const char* content;  // nullptr: no file at the path
    Taken want;
    std::vector<std::pair<Level, std::string>> log;  // "PATH" stands for the path
  } cases[] = {
      {"port only", "port: 9100\n", portOnly,
       {{Level::Info, "Loaded config file from: PATH"}, {Level::Info, "CommonConfig file loaded"}}},
      {"empty file", "", kDefaults,
       {{Level::Info, "Loaded config file from: PATH"}, {Level::Info, "CommonConfig file loaded"}}},
      {"wrong type keeps that key's default only", "port: \"8080\"\naddress: 0.0.0.0\nlog:\n  level: info\n",
       wrongPortType,
       {{Level::Error, "Failed to parse config file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `8080` "
                       "into int64"},
        {Level::Info, "Use default config"}}},
      {"list at the top", "- port: 9100\n", kDefaults,
       {{Level::Error, "Failed to parse config file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
                       "exporter.Config"},
        {Level::Info, "Use default config"}}},
      {"missing file", nullptr, kDefaults,
       {{Level::Error, "Failed to read config file: open PATH: no such file or directory"},
        {Level::Info, "Use default config"}}},
  };
  for (const auto& c : cases) {
    // The loop variable is a reference into the array, so the subtraction gives the index, 0 to 4,
    // and each case gets a file name of its own.
    std::string path = dir + "/" + std::to_string(&c - cases) + ".yaml";
    // An empty string still creates a file; only nullptr leaves the path without one. The two
    // cases expect different log messages.
    if (c.content) testsupport::WriteFile(path, c.content);
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    EXPECT_EQ(Taken::Of(settings::Load(path, log)), c.want) << c.name;
    // The table is const, so the expected log is copied before PATH is replaced by the real path,
    // which is known only at run time.
    auto want = c.log;
    for (auto& [level, text] : want) {
      if (auto p = text.find("PATH"); p != std::string::npos) text.replace(p, 4, path);
    }
    EXPECT_EQ(Log(rec), want) << c.name;
  }
}

TEST(LoadConfig, UnreadableOrBrokenFilesKeepEveryDefault) {
  std::string dir = testsupport::MakeTempDir();
  std::string broken = dir + "/broken.yaml";
  // The address line is valid but the list below it is never closed. Unlike a wrong type, a syntax
  // error discards the whole file, so not even the address is taken.
  testsupport::WriteFile(broken, "address: 0.0.0.0\nport: [9100\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir, "Failed to read config file: read " + dir + ": is a directory"},
      {broken, "Failed to parse config file: yaml: line "},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    EXPECT_EQ(Taken::Of(settings::Load(c.path, log)), kDefaults) << c.path;
    auto logged = Log(rec);
    ASSERT_EQ(logged.size(), 2u) << c.path;
    EXPECT_EQ(logged[0].first, Level::Error);
    EXPECT_THAT(logged[0].second, ::testing::StartsWith(c.error));
    EXPECT_EQ(logged[1], std::make_pair(Level::Info, std::string("Use default config")));
  }
}

TEST(LoadConfig, FifoWithoutWriterDoesNotHang) {
  std::string path = testsupport::MakeTempDir() + "/fifo.yaml";
  // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
  // here. The main check is that Load returns at all.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  EXPECT_EQ(Taken::Of(settings::Load(path, log)), kDefaults);
}

TEST(SetupLog, BadMaxSizeIsLoggedAndGivenBack) {
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  // Loading accepts the unknown unit as plain text; the size is parsed only in setupLog, which
  // both logs the error and returns it.
  auto s = ServerWith(log, "log:\n  max_size: 10 XB\n");
  auto result = s->setupLog();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "unhandled size name: xb");
  EXPECT_EQ(Log(rec), (std::vector<std::pair<Level, std::string>>{
                          {Level::Error, "Parsing log size failed: unhandled size name: xb"}}));
}

TEST(SetupLog, SendsTheServiceLogToTheRotatingFileAtTheConfiguredLevel) {
  std::string dir = testsupport::MakeTempDir();
  testsupport::LogCapture before;
  logger::Logger log = before.MakeLogger(Level::Info);
  // The folder var/log does not exist in the new directory, so set-up has to create it before the
  // log file can be opened.
  auto s = ServerWith(log, "log:\n  log_path: " + dir + "/var/log/exporter.log\n  max_size: 1KB\n  level: Info\n");
  ASSERT_TRUE(s->setupLog().has_value());
  log.Debug("too detailed");
  log.Info("first line");
  // The number of lines matters: ten messages of 39 characters plus their prefixes must pass the
  // limit once, so that exporter.log.1 appears, but not twice, or exporter.log.2 would appear as
  // well.
  for (int i = 0; i < 10; ++i) log.Warn("filler to pass one kilobyte of log text");
  std::string current = testsupport::ReadFile(dir + "/var/log/exporter.log");
  std::string rotated = testsupport::ReadFile(dir + "/var/log/exporter.log.1");
  // The pattern must match the whole text, so "first line" has to be the very first entry of the
  // file that was moved aside.
  EXPECT_THAT(rotated, ::testing::MatchesRegex("\\[INFO\\] [0-9T:.Z+-]+  \\[/[^]]*server_config_test.cpp:[0-9]+\\]:  "
                                               "first line\n(.|\n)*"));
  EXPECT_THAT(rotated + current, ::testing::Not(HasSubstr("too detailed")));
  EXPECT_GT(rotated.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/var/log/exporter.log.2"));
  EXPECT_THAT(current, HasSubstr("[WARNING] "));
}

TEST(SetupLog, SizesBeyondTheSignedRangeMeanNoSizeLimit) {
  std::string dir = testsupport::MakeTempDir();
  testsupport::LogCapture before;
  logger::Logger log = before.MakeLogger(Level::Info);
  // 15 EiB is 15 * 2^60, about 1.73e19. That fits an unsigned 64-bit number but exceeds the signed
  // maximum of about 9.22e18.
  auto s = ServerWith(log, "log:\n  log_path: " + dir + "/big.log\n  max_size: 15EiB\n");
  ASSERT_TRUE(s->setupLog().has_value());
  // A limit that had wrapped to a negative number could rotate on every line; three lines are
  // enough to show that no big.log.1 appears.
  for (int i = 0; i < 3; ++i) log.Info("line");
  EXPECT_FALSE(std::filesystem::exists(dir + "/big.log.1"));
  EXPECT_EQ(testsupport::ReadFile(dir + "/big.log").size() > 0, true);
}

}  // namespace
}  // namespace corvath::server
