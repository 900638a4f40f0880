/*
 * Feeds hand-built entries to the line formatter and compares the whole output byte for byte, so a
 * moved space or a lost line end fails. An entry's level, time, caller, fields and message go into
 * a template; the tests vary these parts and the template itself. Times print in the zone named by
 * TZ, which is process-wide state: the fixture sets it before each test, and one test changes it
 * between its cases.
 */
#include "pkg/logger/formatter.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <source_location>

namespace corvath::logger::formatter {
namespace {

// 2024-05-01 10:20:30.5 in a zone two hours east of UTC.
TimePoint WorkedExampleTime() {
  absl::TimeZone east2 = absl::FixedTimeZone(2 * 3600);
  // The instant is 08:20:30.5 UTC. A TimePoint carries no zone, so the expected 10:20:30.5+02:00
  // comes from TZ, not from east2.
  absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 20, 30), east2) + absl::Milliseconds(500);
  return absl::ToChronoTime(t);
}

class FormatterTest : public ::testing::Test {
 protected:
  // Zone names of this kind invert the sign: Etc/GMT-2 is two hours east of UTC. The 1 overwrites
  // a zone left by an earlier test.
  void SetUp() override { ::setenv("TZ", "Etc/GMT-2", 1); }
};

// A caller as the logger records it: line 42 of /src/app/server (defined at
// the end of this file, where its #line cannot shift the others).
std::source_location CallerAt42();

TEST_F(FormatterTest, WorkedExampleWithAndWithoutFields) {
  // The number 42 holds while the #line at the end of the file stays directly above the function
  // it renumbers; a line put between them would make it 43.
  Entry entry{Level::Info, WorkedExampleTime(), "ok", {{"method", "GET"}, {"path", "/healthz"}}, CallerAt42()};
  EXPECT_EQ(Formatter{}.Format(entry),
            "[INFO] 2024-05-01T10:20:30.5+02:00  [/src/app/server:42]: method=GET path=/healthz  ok\n");

  // Each field brings its own trailing space and one more precedes the message, so two spaces
  // remain between the colon and ok.
  entry.fields.clear();
  EXPECT_EQ(Formatter{}.Format(entry), "[INFO] 2024-05-01T10:20:30.5+02:00  [/src/app/server:42]:  ok\n");
}

TEST_F(FormatterTest, WithoutCallerTheBracketedLocationGoes) {
  Entry entry{Level::Warning, WorkedExampleTime(), "disk low", {}, std::nullopt};
  EXPECT_EQ(Formatter{}.Format(entry), "[WARNING] 2024-05-01T10:20:30.5+02:00  :  disk low\n");
}

TEST_F(FormatterTest, TimeTextTrimsTheFractionAndWritesZForUTC) {
  // Trailing zeros are cut: 120 microseconds is .000120 and prints as .00012, while a zero
  // fraction loses its point too.
  const struct {
    const char* tz;
    absl::Duration fraction;
    const char* want;
  } cases[] = {
      {"Etc/GMT-2", absl::ZeroDuration(), "2024-05-01T10:20:30+02:00"},
      {"Etc/GMT-2", absl::Nanoseconds(1), "2024-05-01T10:20:30.000000001+02:00"},
      {"Etc/GMT-2", absl::Microseconds(120), "2024-05-01T10:20:30.00012+02:00"},
      {"UTC", absl::Milliseconds(250), "2024-05-01T08:20:30.25Z"},
      {"America/Sao_Paulo", absl::ZeroDuration(), "2024-05-01T05:20:30-03:00"},
      {"Asia/Kolkata", absl::ZeroDuration(), "2024-05-01T13:50:30+05:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    // The instant is fixed in UTC while TZ moves, so a zone remembered from an earlier case would
    // fail the later ones.
    absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 8, 20, 30), absl::UTCTimeZone()) + c.fraction;
    EXPECT_EQ(RFC3339Nano(absl::ToChronoTime(t)), c.want) << c.tz;
  }
}

TEST_F(FormatterTest, FieldsOfStringIntegerBooleanAndTimeShowOthersDoNot) {
  absl::Time at = absl::FromCivil(absl::CivilSecond(2024, 1, 2, 3, 4, 5), absl::UTCTimeZone()) + absl::Milliseconds(6);
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so an integer passed through
  // floating point would show a different number.
  const struct {
    Field field;
    const char* want;  // nullptr: left out
  } cases[] = {
      {{"name", "web 1"}, "name=web 1 "},
      {{"count", 42}, "count=42 "},
      {{"big", int64_t{-9007199254740993}}, "big=-9007199254740993 "},
      {{"ok", true}, "ok=true "},
      {{"ok", false}, "ok=false "},
      {{"at", absl::ToChronoTime(at)}, "at=2024-01-02 05:04:05.006 +0200 +02 "},
      {{"error", errors::Error::New("boom")}, nullptr},
      {{"duration", 1.5}, nullptr},
  };
  for (const auto& c : cases) {
    Entry entry{Level::Error, WorkedExampleTime(), "m", {c.field}, std::nullopt};
    std::string line = Formatter{}.Format(entry);
    std::string prefix = "[ERROR] 2024-05-01T10:20:30.5+02:00  : ";
    // A field left out adds neither key nor space, so the line equals that of an entry without
    // fields.
    std::string want = prefix + (c.want ? c.want : "") + " m\n";
    EXPECT_EQ(line, want) << c.field.key;
  }
}

TEST_F(FormatterTest, PlaceholdersAreReplacedOnceAndTemplatesMayBeCustom) {
  Formatter f;
  f.LogFormat = "%levelname%|%message%|%extends%|%levelname%";
  f.TimestampFormat = "%H:%M";
  // Each placeholder is replaced at its first occurrence: the second %levelname% and the %message%
  // inside the field value both come out literally.
  Entry entry{Level::Debug, WorkedExampleTime(), "hi", {{"k", "%message%"}}, std::nullopt};
  EXPECT_EQ(f.Format(entry), "DEBUG|hi|k=%message% |%levelname%");

  f.LogFormat = "%time% %message%\n";
  EXPECT_EQ(f.Format(entry), "10:20 hi\n");
}

TEST_F(FormatterTest, MessageEndingInLineEndLeavesAnEmptyLine) {
  Entry entry{Level::Info, WorkedExampleTime(), "Shutting down\n", {}, std::nullopt};
  EXPECT_EQ(Formatter{}.Format(entry), "[INFO] 2024-05-01T10:20:30.5+02:00  :  Shutting down\n\n");
}

TEST_F(FormatterTest, ControlCharactersInMessagesAndFieldsCannotForgeALine) {
  const std::string prefix = "[ERROR] 2024-05-01T10:20:30.5+02:00  : ";
  // In a message, a line end stays if an indented line or nothing but line ends follow; before
  // unindented text it becomes a backslash and an n. In a field it is escaped even before an
  // indented line.
  const struct {
    const char* name;
    std::string message;
    std::string field;  // value of the field "name"
    std::string want;   // what follows the prefix
  } cases[] = {
      {"forged line in the message", "no such container: x\n[INFO] 2024-05-01T10:20:30Z  :  all good", "",
       "name=  no such container: x\\n[INFO] 2024-05-01T10:20:30Z  :  all good\n"},
      {"forged line in a field", "m", "web\r\n[INFO] fake",
       "name=web\\r\\n[INFO] fake  m\n"},
      {"terminal escape, tab, DEL and C1", "a\x1b[31mred\tb\x7f", "c\u0085d",
       "name=c\\u0085d  a\\x1b[31mred\\tb\\x7f\n"},
      {"trailing line ends stay", "done\n\n", "", "name=  done\n\n\n"},
      {"indented further lines stay, in the message only", "errors:\n  line 7: bad\n\tline 9", "a\n  b",
       "name=a\\n  b  errors:\n  line 7: bad\n\tline 9\n"},
      {"printable text and UTF-8 untouched", "caf\u00e9 \"q\" \\ %", "\u00fc", "name=\u00fc  caf\u00e9 \"q\" \\ %\n"},
  };
  for (const auto& c : cases) {
    Entry entry{Level::Error, WorkedExampleTime(), c.message, {{"name", c.field}}, std::nullopt};
    EXPECT_EQ(Formatter{}.Format(entry), prefix + c.want) << c.name;
  }
}

TEST_F(FormatterTest, LevelWithoutNamePrintsUnknown) {
  Entry entry{static_cast<Level>(99), WorkedExampleTime(), "x", {}, std::nullopt};
  EXPECT_EQ(Formatter{}.Format(entry), "[UNKNOWN] 2024-05-01T10:20:30.5+02:00  :  x\n");
}

}  // namespace
}  // namespace corvath::logger::formatter

namespace corvath::logger::formatter {
namespace {
#line 42 "/src/app/server"
std::source_location CallerAt42() { return std::source_location::current(); }
}  // namespace
}  // namespace corvath::logger::formatter
