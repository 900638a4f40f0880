// The server's two configuration steps: loadConfig and setupLog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "internal/exporter/config.h"
#include "internal/server/server.h"
#include "pkg/logger/logger.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace corvath::server {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using ::testing::HasSubstr;

// Compares eight fields by hand. A difference in any field not listed here goes unnoticed, so a
// new configuration field needs a line here.
bool SameConfig(const exporter::Config& a, const exporter::Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge && a.Address == b.Address &&
         a.Port == b.Port && a.MetricsPath == b.MetricsPath && a.PodmanPath == b.PodmanPath;
}

// Reduces the captured entries to level and text, so one comparison covers content, number and
// order of the messages.
std::vector<std::pair<Level, std::string>> Log(const testsupport::LogCapture& rec) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& e : rec.Entries()) out.emplace_back(e.level, e.message);
  return out;
}

// Problems with the file show up in the log only; the return value is a success in every row.
TEST(LoadConfig, OverlaysTheDefaultsWithTheFileAndAlwaysSucceeds) {
  std::string dir = testsupport::MakeTempDir();
  exporter::Config portOnly = exporter::kDefaultConfig;
  portOnly.Port = 9100;
  // Expected result for the file with a quoted port. YAML reads "8080" in quotes as a string, so
  // the port keeps its default, while address and log level from the same file still take effect.
  exporter::Config wrongPortType = exporter::kDefaultConfig;
  wrongPortType.Address = "0.0.0.0";
  wrongPortType.Logging.Level = "info";
  const struct {
    const char* name;
    const char* content;  // nullptr: no file at the path
    exporter::Config want;
    std::vector<std::pair<Level, std::string>> log;  // "PATH" stands for the path
  } cases[] = {
      {"port only", "port: 9100\n", portOnly,
       {{Level::Info, "Loaded config file from: PATH"}, {Level::Info, "CommonConfig file loaded"}}},
      {"empty file", "", exporter::kDefaultConfig,
       {{Level::Info, "Loaded config file from: PATH"}, {Level::Info, "CommonConfig file loaded"}}},
      {"wrong type keeps that key's default only", "port: \"8080\"\naddress: 0.0.0.0\nlog:\n  level: info\n",
       wrongPortType,
       {{Level::Error, "Failed to parse config file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `8080` "
                       "into int64"},
        {Level::Info, "Use default config"}}},
      {"list at the top", "- port: 9100\n", exporter::kDefaultConfig,
       {{Level::Error, "Failed to parse config file: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
                       "exporter.Config"},
        {Level::Info, "Use default config"}}},
      {"missing file", nullptr, exporter::kDefaultConfig,
       {{Level::Error, "Failed to read config file: open PATH: no such file or directory"},
        {Level::Info, "Use default config"}}},
  };
  for (const auto& c : cases) {
    // The pointer difference is the row's index, so the rows use 0.yaml to 4.yaml and cannot pick
    // up each other's files. For the missing-file row 4.yaml is not created.
    std::string path = dir + "/" + std::to_string(&c - cases) + ".yaml";
    // The empty-file row holds a pointer to "", which is not null, so its file is created with no
    // content.
    if (c.content) testsupport::WriteFile(path, c.content);
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    Server s(log);
    s.Options.ConfigPath = path;
    // Starts from the same constant that the expected configurations are copied from.
    s.CommonConfig = exporter::kDefaultConfig;
    EXPECT_TRUE(s.loadConfig().has_value()) << c.name;
    EXPECT_TRUE(SameConfig(s.CommonConfig, c.want)) << c.name << ": port " << s.CommonConfig.Port << ", address "
                                                    << s.CommonConfig.Address;
    // A copy, because the table is const and the placeholder has to be replaced by a path known
    // only at run time.
    auto want = c.log;
    for (auto& [level, text] : want) {
      // The 4 is the length of "PATH". One replacement per message is enough, as no expected text
      // holds it twice.
      if (auto p = text.find("PATH"); p != std::string::npos) text.replace(p, 4, path);
    }
    EXPECT_EQ(Log(rec), want) << c.name;
  }
}

TEST(LoadConfig, UnreadableOrBrokenFilesKeepEveryDefault) {
  std::string dir = testsupport::MakeTempDir();
  std::string broken = dir + "/broken.yaml";
  // The unclosed bracket makes the document as a whole invalid. Unlike a value of the wrong type,
  // this also discards the valid address line before it.
  testsupport::WriteFile(broken, "address: 0.0.0.0\nport: [9100\n");
  const struct {
    std::string path;
    // Compared as a prefix, which leaves the parser's line number and wording open. The directory
    // row expects "read", not "open", because a directory can be opened for reading and fails only
    // at the read.
    std::string error;
  } cases[] = {
      {dir, "Failed to read config file: read " + dir + ": is a directory"},
      {broken, "Failed to parse config file: yaml: line "},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture rec;
    logger::Logger log = rec.MakeLogger();
    Server s(log);
    s.Options.ConfigPath = c.path;
    s.CommonConfig = exporter::kDefaultConfig;
    EXPECT_TRUE(s.loadConfig().has_value());
    EXPECT_TRUE(SameConfig(s.CommonConfig, exporter::kDefaultConfig)) << c.path;
    auto logged = Log(rec);
    // Must stop here on a wrong count, since the next lines index both entries.
    ASSERT_EQ(logged.size(), 2u) << c.path;
    EXPECT_EQ(logged[0].first, Level::Error);
    EXPECT_THAT(logged[0].second, ::testing::StartsWith(c.error));
    EXPECT_EQ(logged[1], std::make_pair(Level::Info, std::string("Use default config")));
  }
}

TEST(LoadConfig, FifoWithoutWriterDoesNotHang) {
  std::string path = testsupport::MakeTempDir() + "/fifo.yaml";
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and
  // nothing here does. A plain blocking open in loadConfig would therefore hang the test run.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  Server s(log);
  s.Options.ConfigPath = path;
  s.CommonConfig = exporter::kDefaultConfig;
  EXPECT_TRUE(s.loadConfig().has_value());
  EXPECT_TRUE(SameConfig(s.CommonConfig, exporter::kDefaultConfig));
}

TEST(SetupLog, BadMaxSizeIsLoggedAndGivenBack) {
  testsupport::LogCapture rec;
  logger::Logger log = rec.MakeLogger();
  Server s(log);
  s.CommonConfig = exporter::kDefaultConfig;
  // The number is fine but the unit is unknown. The expected message shows the unit in lower case,
  // and the same text must arrive both in the log and in the returned error.
  s.CommonConfig.Logging.MaxSize = "10 XB";
  auto result = s.setupLog();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "unhandled size name: xb");
  EXPECT_EQ(Log(rec), (std::vector<std::pair<Level, std::string>>{
                          {Level::Error, "Parsing log size failed: unhandled size name: xb"}}));
}

TEST(SetupLog, SendsTheServiceLogToTheRotatingFileAtTheConfiguredLevel) {
  std::string dir = testsupport::MakeTempDir();
  testsupport::LogCapture before;
  logger::Logger log = before.MakeLogger(Level::Info);
  Server s(log);
  s.CommonConfig = exporter::kDefaultConfig;
  // The test does not create var/log under the temporary directory, so the logging side has to.
  s.CommonConfig.Logging.LogPath = dir + "/var/log/exporter.log";
  s.CommonConfig.Logging.MaxSize = "1KB";
  s.CommonConfig.Logging.Level = "Info";
  ASSERT_TRUE(s.setupLog().has_value());
  // Logging goes through the test's own variable, which shows that setupLog redirects the logger
  // the Server was given. Debug is below the configured level and must reach neither file.
  log.Debug("too detailed");
  log.Info("first line");
  // Ten messages of 39 characters make only 390 bytes; the level, time and source path on each
  // line carry the total past one kilobyte. Raising the count could cause a second rotation, which
  // the check for exporter.log.2 rejects.
  for (int i = 0; i < 10; ++i) log.Warn("filler to pass one kilobyte of log text");
  std::string current = testsupport::ReadFile(dir + "/var/log/exporter.log");
  std::string rotated = testsupport::ReadFile(dir + "/var/log/exporter.log.1");
  // MatchesRegex has to match the whole text, so the tail of the pattern takes in the filler
  // lines. The pattern contains this file's name, so renaming the file means changing it too.
  EXPECT_THAT(rotated, ::testing::MatchesRegex("\\[INFO\\] [0-9T:.Z+-]+  \\[/[^]]*server_config_test.cpp:[0-9]+\\]:  "
                                               "first line\n(.|\n)*"));
  EXPECT_THAT(rotated + current, ::testing::Not(HasSubstr("too detailed")));
  EXPECT_GT(rotated.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/var/log/exporter.log.2"));
  // Writing has to carry on in the new file after the rotation.
  EXPECT_THAT(current, HasSubstr("[WARNING] "));
}

TEST(SetupLog, SizesBeyondTheSignedRangeMeanNoSizeLimit) {
  std::string dir = testsupport::MakeTempDir();
  testsupport::LogCapture before;
  logger::Logger log = before.MakeLogger(Level::Info);
  Server s(log);
  s.CommonConfig = exporter::kDefaultConfig;
  s.CommonConfig.Logging.LogPath = dir + "/big.log";
  // 15 EiB is 15 * 2^60, which fits in an unsigned 64-bit number but exceeds the signed maximum of
  // 2^63 - 1. Wrapped to signed it would be negative, a limit that any line exceeds.
  s.CommonConfig.Logging.MaxSize = "15EiB";
  ASSERT_TRUE(s.setupLog().has_value());
  for (int i = 0; i < 3; ++i) log.Info("line");
  EXPECT_FALSE(std::filesystem::exists(dir + "/big.log.1"));
  // Shows that lines were really written; otherwise the missing big.log.1 would prove nothing.
  EXPECT_EQ(testsupport::ReadFile(dir + "/big.log").size() > 0, true);
}

}  // namespace
}  // namespace corvath::server
