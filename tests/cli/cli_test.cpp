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

struct Instance {
  std::string dir;
  std::string configPath;
  std::string logPath;
  int port = 0;
};

// A config file in a fresh directory with the log there and a free port.
Instance MakeSetup(const std::string& extra = "", const std::string& address = "127.0.0.1") {
  testsupport::EnsureFixedConfig();
  Instance s;
  s.dir = testsupport::MakeTempDir();
  s.configPath = s.dir + "/corvath.yaml";
  // The logs folder is not created here, so the service has to make it before it can write the
  // file.
  s.logPath = s.dir + "/logs/exporter.log";
  s.port = testsupport::FreePort();
  testsupport::WriteFile(s.configPath, "address: " + address + "\nport: " + std::to_string(s.port) +
                                           "\nlog:\n  log_path: " + s.logPath + "\n  level: debug\npodman_path: " +
                                           CORVATH_FAKE_PODMAN + "\n" + extra);
  return s;
}

// Without fakeDir the fake podman gets a fresh folder. A test that wants to see whether the engine
// was called passes its own and looks for calls.log there.
std::unique_ptr<Process> Start(const std::vector<std::string>& args, const std::string& fakeDir = "") {
  return Process::Start(CORVATH_BINARY, args,
                        {"FAKE_PODMAN_DIR=" + (fakeDir.empty() ? testsupport::MakeTempDir() : fakeDir)});
}

// The service's own line form, as written to its log file.
const std::regex kServiceLine(R"(\[(DEBUG|INFO|WARNING|ERROR)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  )"
                              R"(\[/[^\]]+\.cpp:\d+\]: .*)");

// Returns void because ASSERT_TRUE needs that; a failure leaves this helper, not the calling test.
// Once it has passed, the process has ended, so its output and log file are complete.
void StopCleanly(Process& p) {
  p.Signal(SIGTERM);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0) << p.Stderr();
}

TEST(Binary, ConfigFileMovesTheListenerAndTheLogGoesToTheConfiguredFile) {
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
  // The stop message is written long after the log set-up, so finding it in the file and not here
  // shows that the output really moved.
  EXPECT_THAT(err, Not(HasSubstr("Stopping Server")));
  EXPECT_THAT(err, Not(HasSubstr("time=")));

  std::string log = testsupport::ReadFile(s.logPath);
  const std::regex& serviceLine = kServiceLine;
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // a message ending in a line end
    ++count;
    EXPECT_TRUE(std::regex_match(line, serviceLine)) << line;
  }
  // Without this an empty log would pass, as the loop above would have no line to check.
  EXPECT_GT(count, 3);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[INFO\] \S+  \[/\S+/server\.cpp:\d+\]:  Stopping Server\n)"))) << log;
  EXPECT_THAT(log, HasSubstr("]:  Exit exporter server completed\n"));
}

TEST(Binary, ShortConfigFlagMakesBothReadersReadThatFile) {
  // loadConfig takes the port from it; Unpack refuses its "insecure" value.
  Instance s = MakeSetup("insecure: maybe\n");
  auto p = Start({"-c", s.configPath});
  ASSERT_TRUE(p->WaitForStdout("Listening and serving corvath on [http://127.0.0.1:" + std::to_string(s.port) + "]"))
      << p->Stderr();
  StopCleanly(*p);
  EXPECT_THAT(p->Stderr(), HasSubstr("Loaded config file from: " + s.configPath));
  // Read after the stop, so that no line is still to come.
  std::string log = testsupport::ReadFile(s.logPath);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ERROR\] [^\n]*\]:  Failed to unpack config: yaml: unmarshal )"
                                                R"(errors:\n  line 7: cannot unmarshal !!str `maybe` into bool\n)")))
      << log;
  // Checks the order as well: one whole line stands between the line where "unmarshal" matches and
  // the [INFO] line, so the fallback is reported right after the error.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(unmarshal[^\n]*\n[^\n]*\n\[INFO\] [^\n]*\]:  Use default config\n)")))
      << log;
}

TEST(Binary, UnknownLevelFallsBackToWarningInTheLogFile) {
  Instance s = MakeSetup();
  std::string content = testsupport::ReadFile(s.configPath);
  // 12 is the length of "level: debug". The file says ERROR while the message below says error, so
  // the name is expected in lower case.
  content.replace(content.find("level: debug"), 12, "level: ERROR");
  testsupport::WriteFile(s.configPath, content);
  auto p = Start({"--config", s.configPath});
  // This line goes to standard output, so it appears whatever the log level is.
  ASSERT_TRUE(p->WaitForStdout("Listening and serving")) << p->Stderr();
  StopCleanly(*p);
  std::string log = testsupport::ReadFile(s.logPath);
  EXPECT_THAT(log, HasSubstr("]:  unknown log level: error, use default level: warn\n"));
  EXPECT_THAT(log, HasSubstr("]:  support level is [debug,info,warn]\n"));
  // At the fallback level even the start and stop messages are missing, which the debug runs above
  // do write.
  EXPECT_THAT(log, Not(HasSubstr("[INFO]")));
}

TEST(Binary, BadMaxSizeStopsTheSetUp) {
  Instance s = MakeSetup();
  std::string content = testsupport::ReadFile(s.configPath);
  // 5 is the length of "log:" and its line end; the new key goes in as the first one of that
  // section.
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
  // The listening line goes to standard output, so an empty one shows that the service never got
  // that far.
  EXPECT_EQ(p->Stdout(), "");
}

TEST(Binary, CommandLineErrorsAndHelp) {
  testsupport::EnsureFixedConfig();
  // The last case pairs -h with a flag that fails when given alone: help wins and the status is 0.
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
  for (const auto& c : cases) {
    auto p = Start(c.args);
    auto status = p->Wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    std::string err = p->Stderr();
    // The entry's version line comes first, in the start-up form.
    std::string versionLine = "level=info msg=\"corvath version: 1.0.0\\n\"\n";
    // The message's own line end shows as a backslash and an n inside the quotes, with the real
    // line end after them. This has to be an ASSERT: substr throws when err is shorter than the
    // version line.
    ASSERT_TRUE(err.starts_with(versionLine)) << err;
    err = err.substr(versionLine.size());
    if (c.stderrStart.empty()) {
      EXPECT_THAT(err, ::testing::StartsWith("usage: corvath [<flags>]\n")) << c.args[0];
      // The usage also has to show the flag's default, 1s.
      EXPECT_THAT(err, HasSubstr("--rate_limit_interval=1s"));
    } else {
      EXPECT_EQ(err, c.stderrStart) << c.args[0];
    }
    EXPECT_EQ(p->Stdout(), "") << c.args[0];
  }
}

TEST(Binary, VersionPrintsOneLineAndStartsNothing) {
  // Kept in a variable, unlike in the other short runs, so that the last check can look into it.
  const std::string fakeDir = testsupport::MakeTempDir();
  auto p = Start({"--version"}, fakeDir);
  auto status = p->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(std::regex_match(p->Stdout(), std::regex(R"(corvath version 1\.0\.0 \(revision \S+, compiler \S+ \S+\)\n)")))
      << p->Stdout();
  // Unlike the error and help runs, this one must not print the log-style version line either.
  EXPECT_EQ(p->Stderr(), "");
  // The fake podman writes calls.log in this folder, so no file means that it was never run.
  EXPECT_FALSE(std::filesystem::exists(fakeDir + "/calls.log"));
}

TEST(Binary, CheckConfigReportsEveryProblemOfTheFileAndItsExitStatus) {
  testsupport::EnsureFixedConfig();
  const std::string dir = testsupport::MakeTempDir();
  struct Case {
    std::string name;
    const char* content;  // nullptr: no file
    int status;
    // Empty when the wording is left open; then only the path and the web_config_file prefix are
    // compared.
    std::string report;  // PATH stands for the file's path
  };
  const std::vector<Case> cases = {
      {"clean", "port: 9100\nengine: {mode: fast}\nengines:\n  - {name: system, socket: /run/podman/podman.sock}\n", 0,
       "PATH: ok\n"},
      {"typo", "port: 9100\nengnie: {mode: fast}\n", 1, "PATH:2: unknown key \"engnie\"\n"},
      {"wrong type", "port: \"9100\"\nlog:\n  max_age: soon\n", 1,
       "PATH:1: cannot unmarshal !!str `9100` into int64\nPATH:3: cannot unmarshal !!str `soon` into time.Duration\n"},
      {"engines list with a bad name", "engines:\n  - {name: system}\n  - {name: \"a/b\", socket: /x.sock}\n", 1,
       "PATH:3: invalid engines[1].name \"a/b\": want [a-zA-Z0-9_.-]+\n"},
      {"start-up checks", "metricsPath: /\nengine:\n  mode: turbo\n  stats_interval: 5s\n", 1,
       "PATH:1: invalid metrics path \"/\": it must be an absolute path other than \"/\", \"/healthz\" and "
       "\"/favicon.ico\"\nPATH:3: invalid engine.mode \"turbo\": want sequential or fast\n"
       "PATH:4: invalid engine.stats_interval \"5s\": streamed statistics need engine.watch: true\n"},
      {"web configuration file", "web_config_file: DIR/missing-web.yml\n", 1, ""},
      {"no file", nullptr, 1, "PATH: open PATH: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers the files 0.yaml, 1.yaml and so on from the case's position. The subtraction works
    // only because c is a reference into the vector; with a copy it would be meaningless.
    const std::string path = dir + "/" + std::to_string(&c - cases.data()) + ".yaml";
    // With no content the file is never written, which is just what the "no file" case needs.
    if (c.content) {
      std::string content = c.content;
      if (auto at = content.find("DIR"); at != std::string::npos) content.replace(at, 3, dir);
      testsupport::WriteFile(path, content);
    }
    auto replaced = [&](std::string text) {
      // Replaces every PATH, since a report can have several. The search goes on behind the
      // inserted path, so a path that itself contains PATH cannot make it loop for ever.
      for (auto at = text.find("PATH"); at != std::string::npos; at = text.find("PATH", at + path.size())) {
        text.replace(at, 4, path);
      }
      return text;
    };
    // Shared by both ways of calling, so the check after the loop covers the two runs together.
    const std::string fakeDir = testsupport::MakeTempDir();
    // Named after the flag, or by --config.
    for (const auto& args : {std::vector<std::string>{"--check-config", path},
                             std::vector<std::string>{"-c", path, "--check-config"}}) {
      auto p = Start(args, fakeDir);
      auto status = p->Wait(10s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, c.status);
      if (c.report.empty()) {
        EXPECT_THAT(p->Stdout(), ::testing::StartsWith(path + ": web_config_file: ")) << p->Stdout();
      } else {
        EXPECT_EQ(p->Stdout(), replaced(c.report));
      }
      EXPECT_EQ(p->Stderr(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(fakeDir + "/calls.log")) << "the engine was asked";
  }
}

TEST(Binary, ListenAddressFlagsReplaceTheFileAddresses) {
  Instance s = MakeSetup();
  const int first = testsupport::FreePort(), second = testsupport::FreePort();
  const std::string a = "127.0.0.1:" + std::to_string(first), b = "127.0.0.1:" + std::to_string(second);
  // Gives the flag twice, once with "=" and once with a separate value, so both forms and the
  // repetition are covered.
  auto p = Start({"-c", s.configPath, "--web.listen-address=" + a, "--web.listen-address", b});
  ASSERT_TRUE(p->WaitForStdout("Listening and serving corvath on [http://" + a + " http://" + b + "]\n"))
      << p->Stdout() << p->Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(first));
  EXPECT_EQ(testsupport::HttpGet(first, "/healthz").status, 200);
  EXPECT_EQ(testsupport::HttpGet(second, "/healthz").status, 200);
  // Nothing should answer here, so the wait runs to its end; 200 ms keeps that short.
  EXPECT_FALSE(testsupport::WaitForPort(s.port, 200ms)) << "the file's port is replaced";
  StopCleanly(*p);

  auto bad = Start({"-c", s.configPath, "--web.listen-address=localhost"});
  auto status = bad->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // The leading line end makes this the whole last line, not just the tail of a longer one.
  EXPECT_THAT(bad->Stderr(), ::testing::EndsWith("\n--web.listen-address: address localhost: missing port in address\n"));
}

TEST(Binary, StderrAsLogPathGivesTheServiceLogToStandardErrorInItsLineForm) {
  for (const bool byFlag : {true, false}) {
    SCOPED_TRACE(byFlag ? "--log.path" : "log.log_path");
    Instance s = MakeSetup();
    std::vector<std::string> args = {"-c", s.configPath};
    if (byFlag) {
      // The file still names s.logPath in this round, so the check at the end that no such file
      // exists proves that the flag wins.
      args.push_back("--log.path=stderr");
    } else {
      std::string content = testsupport::ReadFile(s.configPath);
      content.replace(content.find(s.logPath), s.logPath.size(), "stderr");
      testsupport::WriteFile(s.configPath, content);
    }
    auto p = Start(args);
    ASSERT_TRUE(p->WaitForStdout("Listening and serving")) << p->Stderr();
    StopCleanly(*p);
    std::string err = p->Stderr();
    // The start-up lines keep their form; from the log set-up on, the lines
    // are those the file would hold.
    EXPECT_THAT(err, HasSubstr("level=info msg=\"CommonConfig file loaded\"\n"));
    // Cuts after the last start-up line: 24 characters of text, the closing quote and the line end
    // make 26. What remains must be in the service's form throughout.
    const std::string serviceLines = err.substr(err.find("CommonConfig file loaded") + 26);
    std::istringstream lines(serviceLines);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ++count;
      EXPECT_TRUE(std::regex_match(line, kServiceLine)) << line;
    }
    EXPECT_GT(count, 3);
    EXPECT_THAT(serviceLines, HasSubstr("]:  Exit exporter server completed\n"));
    EXPECT_FALSE(std::filesystem::exists(s.logPath));
    // A file of that name in the working directory would mean that the word was taken for a path.
    EXPECT_FALSE(std::filesystem::exists("stderr"));
  }
}

}  // namespace
}  // namespace corvath
