/*
 * Checks number printing, quoting and UTF-8 handling against tables of input and expected result.
 * The table rows use non-fatal expectations, so one wrong row does not hide those after it. The
 * well-formedness table runs the same bytes through validation and decoding, which must agree.
 */
#include "pkg/format/format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvath::format {
namespace {

// In these rows 123456 and 0.0001 stay plain, while 1e6 and 0.00001 switch to an exponent of at
// least two digits.
TEST(FormatFloat, ShortestTextWithExponentOutsideTheDecimalRange) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1709283600, "1.7092836e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e21, "-2.5e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
  }
}

TEST(Quote, EscapesWhatAQuotedTextCannotHoldAsItIs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

TEST(UTF8, RecognisesWellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
    // Bytes taken by the first rune; 0 stands for a sequence that does not decode.
    size_t firstLength;
  } cases[] = {
      {"a", true, 1},
      {"\xC3\xA9", true, 2},
      {"\xE2\x82\xAC", true, 3},
      {"\xF0\x9F\x90\xB3", true, 4},
      {"\xC0\xAF", false, 0},          // overlong "/"
      {"\xED\xA0\x80", false, 0},      // a surrogate
      {"\xF4\x90\x80\x80", false, 0},  // beyond U+10FFFF
      {"\xE2\x82", false, 0},          // cut short
      {"\x80", false, 0},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(ValidUTF8(c.text), c.valid);
    uint32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.text, 0, &rune), c.firstLength);
  }
  uint32_t rune = 0;
  // Decoding starts at offset 1, past the "x": E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
  ASSERT_EQ(DecodeRune("x\xE2\x82\xAC", 1, &rune), 3u);
  EXPECT_EQ(rune, 0x20ACu);
}

TEST(UTF8, ReplacesEveryStrayByteAndKeepsTheRest) {
  EXPECT_EQ(ToValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literals are split because a hex escape would swallow the "b" as another digit.
  EXPECT_EQ(ToValidUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Replacement goes by byte: two bytes of a cut sequence become two U+FFFD.
  EXPECT_EQ(ToValidUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(ValidUTF8(ToValidUTF8("\xC0\xAF\xED\xA0\x80 end")));
}

}  // namespace
}  // namespace corvath::format
