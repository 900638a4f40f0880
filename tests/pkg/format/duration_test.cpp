/*
 * Checks parsing and printing of Go-style duration texts against fixed tables, then feeds printed
 * texts back through the parser to show that no nanosecond is lost.
 */
#include "pkg/format/duration.h"

#include <gtest/gtest.h>

namespace corvath::format {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Parts add up: "1m2.5s" is 60000 + 2500 = 62500 ms. The bytes C2 B5 are the UTF-8 micro sign,
// read like "us". The last row is the largest count that fits.
TEST(ParseDuration, ReadsGoDurationTexts) {
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"1s", 1s},
      {"250ms", 250ms},
      {"1m", 1min},
      {"1h30m", 90min},
      {"168h", 168h},
      {"0s", 0s},
      {"0", 0s},
      {"1.5s", 1500ms},
      {".5m", 30s},
      {"1m2.5s", 62500ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},
      {"-2m", -2min},
      {"+3s", 3s},
      {"2h45m30.001s", 2h + 45min + 30s + 1ms},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A sign counts only at the front, so in "1h-5m" the unit runs on to the next digit and becomes
// "h-". 3000000h is about 1.08e19 ns, above the limit of about 9.22e18.
TEST(ParseDuration, RefusesMalformedTexts) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {" 1s", "time: invalid duration \" 1s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

// Smaller units stay even when zero, as in "1m0s". INT64_MIN has no positive counterpart in 64
// bits, so plain negation would overflow.
TEST(FormatDuration, PrintsTheShortestGoText) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {1s, "1s"},
      {250ms, "250ms"},     {1min, "1m0s"},
      {90min, "1h30m0s"},   {168h, "168h0m0s"},
      {1500ms, "1.5s"},     {62500ms, "1m2.5s"},
      {7ns, "7ns"},         {1500ns, "1.5\xC2\xB5s"},
      {-2min, "-2m0s"},     {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// 1234567ns exercises a long fraction, 59999ms the edge below a minute.
TEST(FormatDuration, ReadsBackAsTheSameSpan) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 999ns, 1us, 1234567ns, 59999ms, 3601s, nanoseconds(INT64_MAX)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace corvath::format
