/*
 * Drives a logger through its setup steps and checks what reaches stderr, stdout, a log file or a
 * recorder. The fixture hands each test a fresh startup logger, which InitDefaultLog and Init then
 * change in place: level, line form and, given a rotator, the output. Bytes are observed by
 * swapping a whole file descriptor in CaptureFd, entries by attaching a LogCapture. Since
 * descriptors 1 and 2 belong to the whole process, other output written during a capture lands in
 * it too.
 */
#include "pkg/logger/setup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "pkg/logger/filerotator.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace corvath::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// What fd (1 or 2) receives while fn runs.
std::string CaptureFd(int fd, const std::function<void()>& fn) {
  std::string path = testsupport::MakeTempDir() + "/captured";
  // Empties the stdio buffers first, or text buffered before the call would be flushed into the
  // capture.
  std::fflush(nullptr);
  int saved = ::dup(fd);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, fd);
  ::close(file);
  fn();
  // Flushes while fd still points at the file; any later, text that fn left in a stdio buffer
  // would go to the restored descriptor.
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  return testsupport::ReadFile(path);
}

// Each case starts from the form a process logs in before it is set up.
class StartupLoggerTest : public ::testing::Test {
 protected:
  // Must stay declared before log: members are initialised in declaration order, and log binds to
  // the object owned here.
  std::unique_ptr<Logger> owned = NewStartupLogger();
  Logger& log = *owned;
};

TEST_F(StartupLoggerTest, StartsWithTimeStampedKeyValueLinesOnStderrAtInfo) {
  std::string err = CaptureFd(2, [&] {
    log.Debug("hidden");
    log.Error("Error loading config file: open x", {{"k", "v"}});
  });
  // MatchesRegex has to match the whole text, so this also proves that the Debug line was not
  // written.
  EXPECT_THAT(err, MatchesRegex("time=\"2[0-9-]+T[0-9:]+(Z|[+-][0-9:]+)\" level=error "
                                "msg=\"Error loading config file: open x\" k=v\n"));
}

TEST_F(StartupLoggerTest, LevelTextsInAnyCaseAndTheFallbackToWarning) {
  const struct {
    const char* text;
    Level want;
    const char* unknown;  // lower-cased text in the warning, nullptr: none
  } cases[] = {
      {"debug", Level::Debug, nullptr}, {"DEBUG", Level::Debug, nullptr}, {"Info", Level::Info, nullptr},
      {"info", Level::Info, nullptr},   {"WARN", Level::Warning, nullptr}, {"warn", Level::Warning, nullptr},
      {"error", Level::Warning, "error"}, {"ERROR", Level::Warning, "error"}, {"warning", Level::Warning, "warning"},
      {"", Level::Warning, ""},         {" info", Level::Warning, " info"},
  };
  // One logger runs through all the cases, so each Init must replace the level the previous case
  // left.
  for (const auto& c : cases) {
    testsupport::LogCapture rec;
    // Attached before Init, because the warnings under test are logged by Init itself.
    rec.Attach(log);
    Init(log, nullptr, c.text);
    EXPECT_EQ(log.GetLevel(), c.want) << c.text;
    auto entries = rec.Entries();
    if (!c.unknown) {
      EXPECT_TRUE(entries.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(entries.size(), 2u) << c.text;
    EXPECT_EQ(entries[0].level, Level::Warning);
    // The text is lower-cased but not trimmed: "ERROR" is reported as "error", while " info" keeps
    // its blank and is unknown.
    EXPECT_EQ(entries[0].message, std::string("unknown log level: ") + c.unknown + ", use default level: warn");
    EXPECT_EQ(entries[1].level, Level::Warning);
    EXPECT_EQ(entries[1].message, "support level is [debug,info,warn]");
  }
}

TEST_F(StartupLoggerTest, InitWithoutRotatorKeepsOutputAndForm) {
  std::string err = CaptureFd(2, [&] {
    InitDefaultLog(log);
    Init(log, nullptr, "debug");
    log.Debug("still here", {{"k", "v"}});
  });
  // No time field: the form set by InitDefaultLog stays, and a null rotator leaves the output on
  // stderr. Only the level moves, from info to debug.
  EXPECT_EQ(err, "level=debug msg=\"still here\" k=v\n");
}

TEST_F(StartupLoggerTest, InitDefaultLogInfoLevelKeyValueWithoutTimeOnStderr) {
  std::string err = CaptureFd(2, [&] {
    InitDefaultLog(log);
    log.Debug("hidden");
    log.Info("corvath version: 1.0.0\n");
  });
  // The newline inside the message is written as backslash and n, so one entry stays one line.
  EXPECT_EQ(err, "level=info msg=\"corvath version: 1.0.0\\n\"\n");
}

TEST_F(StartupLoggerTest, InitWithRotatorWritesServiceLinesToTheFileOnly) {
  ::setenv("TZ", "UTC", 1);
  std::string dir = testsupport::MakeTempDir();
  std::string path = dir + "/logs/service.log";
  std::string err = CaptureFd(2, [&] {
    InitDefaultLog(log);
    Init(log, std::make_shared<FileRotator>(path, 1 << 20, std::chrono::hours(1)), "info");
    log.Debug("not at info");
    log.Info("served", {{"path", "/healthz"}, {"error", errors::Error::New("secret")}});
    log.Error("failed hard");
  });
  EXPECT_EQ(err, "");
  std::string content = testsupport::ReadFile(path);
  // Fields come before the message. The error field is left out, and without fields their place
  // stays empty, hence two blanks before "failed hard". The time ends in Z because TZ is UTC.
  EXPECT_THAT(content, MatchesRegex("\\[INFO\\] 2[0-9-]+T[0-9:.]+Z  \\[/[^]]*tests/pkg/logger/setup_test.cpp:[0-9]+\\]: "
                                    "path=/healthz  served\n"
                                    "\\[ERROR\\] [0-9T:.Z-]+  \\[/[^]]*setup_test.cpp:[0-9]+\\]:  failed hard\n"));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("secret")));
}

TEST_F(StartupLoggerTest, InitUnknownLevelWarningsGoToTheNewOutput) {
  std::string path = testsupport::MakeTempDir() + "/w.log";
  std::string err = CaptureFd(2, [&] {
    Init(log, std::make_shared<FileRotator>(path, 1 << 20, std::chrono::hours(1)), "loud");
  });
  // Empty only if Init switches the output before it warns about the level.
  EXPECT_EQ(err, "");
  std::string content = testsupport::ReadFile(path);
  EXPECT_THAT(content, HasSubstr("[WARNING] "));
  EXPECT_THAT(content, HasSubstr("]:  unknown log level: loud, use default level: warn\n"));
  EXPECT_THAT(content, HasSubstr("]:  support level is [debug,info,warn]\n"));
}

TEST(Logger, FailedWriteIsReportedOnStderrAndTheEntryDropped) {
  struct Failing : Writer {
    errors::Result<size_t> Write(std::string_view) override { return errors::Fail("disk full"); }
  };
  Logger log(std::make_shared<Failing>(), std::make_shared<TextFormatter>(true), Level::Info);
  std::string err = CaptureFd(2, [&] { log.Info("lost"); });
  // The writer's error text is passed on, but the entry's own text, "lost", does not appear.
  EXPECT_EQ(err, "Failed to write to log, disk full\n");
}

TEST_F(StartupLoggerTest, LogOutputWritesTheTextAsItIsThenLogsIt) {
  testsupport::LogCapture rec;
  rec.Attach(log);
  std::string out = CaptureFd(1, [&] { LogOutput(log, "Shutting down server..."); });
  // Neither a newline nor a level is added on stdout; the logged copy goes to the recorder.
  EXPECT_EQ(out, "Shutting down server...");
  auto entries = rec.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Info);
  EXPECT_EQ(entries[0].message, "Shutting down server...");
}

}  // namespace
}  // namespace corvath::logger
