// The command line, the configuration file and the log file, seen from
// outside the running binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using ::testing::HasSubstr;
using ::testing::Not;

// Plain data for one run: it neither starts the process nor removes the directory.
struct Instance {
  std::string dir;
  std::string configPath;
  // Lies in a logs folder that MakeSetup doesn't create, so the service has to make it.
  std::string logPath;
  int port = 0;
};

// A config file in a fresh directory with the log there and a free port.
Instance MakeSetup(const std::string& extra = "", const std::string& address = "127.0.0.1") {
  testsupport::EnsureFixedConfig();
  Instance s;
  s.dir = testsupport::MakeTempDir();
  s.configPath = s.dir + "/corvath.yaml";
  s.logPath = s.dir + "/logs/exporter.log";
  s.port = testsupport::FreePort();
  testsupport::WriteFile(s.configPath, "address: " + address + "\nport: " + std::to_string(s.port) +
                                           "\nlog:\n  log_path: " + s.logPath + "\n  level: debug\npodman_path: " +
                                           CORVATH_FAKE_PODMAN + "\n" + extra);
  return s;
}

// Each process gets an engine directory of its own, so runs don't share the fake engine's files.
std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
  return Process::Start(CORVATH_BINARY, args, {"FAKE_PODMAN_DIR=" + testsupport::MakeTempDir()});
}

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper, not the
// calling test. Once the process has ended, its output and log are complete, so the tests call
// this before they check the log.
void StopCleanly(Process& p) {
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << p.Stderr();
}

TEST(Binary, ConfigFileMovesTheListenerAndTheLogGoesToTheConfiguredFile) {
  // An address other than the helper's default, so that the printed line shows the value from the
  // file. It covers loopback as well, which the requests below use.
  Instance s = MakeSetup("", "0.0.0.0");
  auto p = Start({"-c", s.configPath});
  std::string listening = "Listening and serving corvath on [http://0.0.0.0:" + std::to_string(s.port) + "]\n";
  ASSERT_TRUE(p->WaitForStdout(listening)) << "stdout: " << p->Stdout() << "\nstderr: " << p->Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(s.port));
  EXPECT_EQ(testsupport::HttpGet(s.port, "/healthz").status, 200);
  StopCleanly(*p);

  // Start-up lines before the log set-up go to stderr in key=value form;
  // everything after it goes to the file only.
  std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr("level=info msg=\"Loaded config file from: " + s.configPath + "\"\n"));
  EXPECT_THAT(err, HasSubstr("level=info msg=\"CommonConfig file loaded\"\n"));
  // This message is written during shutdown, long after the log set-up, so it belongs in the file
  // alone.
  EXPECT_THAT(err, Not(HasSubstr("Stopping Server")));
  EXPECT_THAT(err, Not(HasSubstr("time=")));

  std::string log = testsupport::ReadFile(s.logPath);
  // Level in brackets, timestamp with up to nine fraction digits and a zone, two spaces, then the
  // absolute source path with its line number and the message.
  std::regex serviceLine(R"(\[(DEBUG|INFO|WARNING|ERROR)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  )"
                         R"(\[/[^\]]+\.cpp:\d+\]: .*)");
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // a message ending in a line end
    ++count;
    EXPECT_TRUE(std::regex_match(line, serviceLine)) << line;
  }
  // Without this, an empty log would pass the loop above unchecked.
  EXPECT_GT(count, 3);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[INFO\] \S+  \[/\S+/server\.cpp:\d+\]:  Stopping Server\n)"))) << log;
  EXPECT_THAT(log, HasSubstr("]:  Exit exporter server completed\n"));
}

TEST(Binary, ShortConfigFlagMakesBothReadersReadThatFile) {
  // loadConfig takes the port from it; Unpack refuses its "insecure" value.
  Instance s = MakeSetup("insecure: maybe\n");
  auto p = Start({"-c", s.configPath});
  // The port in this line comes from the same file whose "insecure" value is refused, so one
  // reader's failure doesn't stop the start.
  ASSERT_TRUE(p->WaitForStdout("Listening and serving corvath on [http://127.0.0.1:" + std::to_string(s.port) + "]"))
      << p->Stderr();
  StopCleanly(*p);
  EXPECT_THAT(p->Stderr(), HasSubstr("Loaded config file from: " + s.configPath));
  std::string log = testsupport::ReadFile(s.logPath);
  // [^\n]* keeps the level and the message on one line, so an unrelated error earlier in the log
  // can't supply the first half of the match.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ERROR\] [^\n]*\]:  Failed to unpack config: yaml: unmarshal )"
                                                R"(errors:\n  line 7: cannot unmarshal !!str `maybe` into bool\n)")))
      << log;
  // Leaves room for exactly one line between a line with "unmarshal" and the INFO line, so the
  // fallback has to follow the error at once.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(unmarshal[^\n]*\n[^\n]*\n\[INFO\] [^\n]*\]:  Use default config\n)")))
      << log;
}

TEST(Binary, UnknownLevelFallsBackToWarningInTheLogFile) {
  Instance s = MakeSetup();
  std::string content = testsupport::ReadFile(s.configPath);
  // 12 is the length of "level: debug". If the helper's text changed, find would return npos and
  // replace would throw.
  content.replace(content.find("level: debug"), 12, "level: ERROR");
  testsupport::WriteFile(s.configPath, content);
  auto p = Start({"--config", s.configPath});
  ASSERT_TRUE(p->WaitForStdout("Listening and serving")) << p->Stderr();
  StopCleanly(*p);
  std::string log = testsupport::ReadFile(s.logPath);
  // The level was given as "ERROR"; the message shows it in lower case.
  EXPECT_THAT(log, HasSubstr("]:  unknown log level: error, use default level: warn\n"));
  EXPECT_THAT(log, HasSubstr("]:  support level is [debug,info,warn]\n"));
  // At the fallback level the informational lines, such as those of the shutdown, are left out.
  EXPECT_THAT(log, Not(HasSubstr("[INFO]")));
}

TEST(Binary, BadMaxSizeStopsTheSetUp) {
  Instance s = MakeSetup();
  std::string content = testsupport::ReadFile(s.configPath);
  // Replaces the 5 characters of "log:\n" with the same text plus one more line, so max_size joins
  // the existing log section.
  content.replace(content.find("log:\n"), 5, "log:\n  max_size: 10 XB\n");
  testsupport::WriteFile(s.configPath, content);
  auto p = Start({"-c", s.configPath});
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string err = p->Stderr();
  // The step's own line, "SetUp error" from the set-up and again from the
  // entry, then the bare error text.
  EXPECT_TRUE(err.ends_with("level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"
                            "level=error msg=\"SetUp error: unhandled size name: xb\"\n"
                            "level=error msg=\"SetUp error: unhandled size name: xb\"\n"
                            "unhandled size name: xb\n"))
      << err;
  // The failure comes before the service gets as far as its "Listening and serving" line.
  EXPECT_EQ(p->Stdout(), "");
}

TEST(Binary, CommandLineErrorsAndHelp) {
  // No config flag is passed in these cases, so the fixed configuration has to be in place.
  testsupport::EnsureFixedConfig();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;  // empty: the usage
  } cases[] = {
      {{"--port", "1"}, 1, "corvath: error: unknown long flag '--port', try --help\n"},
      {{"positional"}, 1, "corvath: error: unexpected positional, try --help\n"},
      {{"--rate_limit_interval", "fast"}, 1,
       "corvath: error: invalid value \"fast\" for flag '--rate_limit_interval': time: invalid duration \"fast\", try "
       "--help\n"},
      {{"--help"}, 0, ""},
      {{"-h", "--port", "1"}, 0, ""},
  };
  // The last case puts -h before a flag that fails on its own: help wins and the status is 0.
  for (const auto& c : cases) {
    auto p = Start(c.args);
    auto status = p->Wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    std::string err = p->Stderr();
    // The entry's version line comes first, in the start-up form.
    std::string versionLine = "level=info msg=\"corvath version: 1.0.0\\n\"\n";
    // The version text ends in a line end, which the key=value form writes as a backslash and an
    // n; hence the double escape. An assertion, because the next line cuts off that many
    // characters.
    ASSERT_TRUE(err.starts_with(versionLine)) << err;
    err = err.substr(versionLine.size());
    if (c.stderrStart.empty()) {
      EXPECT_THAT(err, ::testing::StartsWith("usage: corvath [<flags>]\n")) << c.args[0];
      EXPECT_THAT(err, HasSubstr("--rate_limit_interval=1s"));
    } else {
      // Compares all of the remaining text, so any further line on stderr fails the case.
      EXPECT_EQ(err, c.stderrStart) << c.args[0];
    }
    // Holds for help as well: the usage goes to stderr.
    EXPECT_EQ(p->Stdout(), "") << c.args[0];
  }
}

}  // namespace
}  // namespace corvath
