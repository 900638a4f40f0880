/*
 * Checks the key=value formatter on exact lines, then the level filter of a logger built on it. An
 * entry becomes an optional time, the level, the message and the fields in key order, with quoting
 * decided value by value. The time follows TZ, which the first test sets for each half; the later
 * tests leave the time out and do not depend on it.
 */
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/logger/logger.h"

namespace corvath::logger {
namespace {

// The hour is UTC; minute 20 and second 30 are fixed.
TimePoint At(int hour, absl::Duration fraction = absl::ZeroDuration()) {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(2024, 5, 1, hour, 20, 30), absl::UTCTimeZone()) + fraction);
}

TEST(TextFormatter, TimeLevelMessageThenFieldsSortedByKey) {
  ::setenv("TZ", "Etc/GMT-2", 1);
  // The fields are given as subsystem, error, duration to show the sorting. The half second is
  // dropped from the time, and passing true to the constructor drops the time itself.
  Entry entry{Level::Error, At(8, absl::Milliseconds(500)), "collector scrape failed",
              {{"subsystem", "podman"}, {"error", errors::Error::New("exit status 125")}, {"duration", 0.25}},
              std::nullopt};
  EXPECT_EQ(TextFormatter(false).Format(entry),
            "time=\"2024-05-01T10:20:30+02:00\" level=error msg=\"collector scrape failed\" duration=0.25 "
            "error=\"exit status 125\" subsystem=podman\n");
  EXPECT_EQ(TextFormatter(true).Format(entry),
            "level=error msg=\"collector scrape failed\" duration=0.25 error=\"exit status 125\" subsystem=podman\n");

  ::setenv("TZ", "UTC", 1);
  Entry plain{Level::Warning, At(8), "x", {}, std::nullopt};
  EXPECT_EQ(TextFormatter(false).Format(plain), "time=\"2024-05-01T08:20:30Z\" level=warning msg=x\n");
}

TEST(TextFormatter, QuotesValuesWithAnythingButTheSafeCharacters) {
  // An empty value stays unquoted. Valid UTF-8 is quoted but kept, while a stray byte turns into
  // \xff; 1e+21 needs no quotes because + is among the safe characters.
  const struct {
    Field field;
    const char* want;
  } cases[] = {
      {{"v", "a-Z.0_9/x@y^z+w"}, "v=a-Z.0_9/x@y^z+w"},
      {{"v", ""}, "v="},
      {{"v", "two words"}, "v=\"two words\""},
      {{"v", "a=b"}, "v=\"a=b\""},
      {{"v", "say \"hi\"\n"}, "v=\"say \\\"hi\\\"\\n\""},
      {{"v", "caf\xC3\xA9"}, "v=\"caf\xC3\xA9\""},
      {{"v", "bad\xFF"}, "v=\"bad\\xff\""},
      {{"v", 1e21}, "v=1e+21"},
      {{"v", -3}, "v=-3"},
      {{"v", true}, "v=true"},
  };
  for (const auto& c : cases) {
    // An empty message leaves out msg= altogether, so the field follows the level directly.
    Entry entry{Level::Info, At(8), "", {c.field}, std::nullopt};
    EXPECT_EQ(TextFormatter(true).Format(entry), std::string("level=info ") + c.want + "\n") << c.want;
  }
}

TEST(TextFormatter, AMessageOrValueCannotForgeALine) {
  Entry entry{Level::Error, At(8), "no such pod\nlevel=info msg=fine", {{"name", "x\r\nlevel=info \x1b[2K"}},
              std::nullopt};
  EXPECT_EQ(TextFormatter(true).Format(entry),
            "level=error msg=\"no such pod\\nlevel=info msg=fine\" name=\"x\\r\\nlevel=info \\x1b[2K\"\n");
}

TEST(Logger, WritesOnlyEntriesAtLeastAsSevereAsItsLevel) {
  struct Sink : Writer {
    std::string text;
    errors::Result<size_t> Write(std::string_view b) override {
      text.append(b);
      return b.size();
    }
  };
  // The test keeps its own reference to the sink so that it can read the text after the logger has
  // written.
  auto sink = std::make_shared<Sink>();
  Logger log(sink, std::make_shared<TextFormatter>(true), Level::Warning);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(sink->text, "level=warning msg=w\nlevel=error msg=e\n");
}

}  // namespace
}  // namespace corvath::logger
