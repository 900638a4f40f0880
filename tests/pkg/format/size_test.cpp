/*
 * Checks how written sizes become byte counts and which error text a bad size gives. The accepted
 * rows mix decimal and binary units, letter case, spaces and commas; the refused ones fail on the
 * unit, the number or the 64-bit range.
 */
#include "pkg/format/size.h"

#include <gtest/gtest.h>

namespace corvath::format {
namespace {

// Fractions are multiplied by the unit and then cut, not rounded: "1.5 gb" is 1500000000, but
// "1.9" is 1.
TEST(ParseSize, UnitsInPowersOf1000And1024) {
  const struct {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"1GiB", 1073741824},
      {"1.5 gb", 1500000000},
      {"100", 100},
      {"10 mb", 10000000},
      {"10 MB ", 10000000},
      {"1,000", 1000},
      {"1,000 kB", 1000000},
      {"0", 0},
      {"1.9", 1},
      {".5k", 500},
      {"7b", 7},
      {"2k", 2000},
      {"2ki", 2048},
      {"2KiB", 2048},
      {"3m", 3000000},
      {"3mi", 3145728},
      {"1g", 1000000000},
      {"1t", 1000000000000},
      {"1tb", 1000000000000},
      {"1ti", 1099511627776},
      {"1TiB", 1099511627776},
      {"1p", 1000000000000000},
      {"1pb", 1000000000000000},
      {"1pi", 1125899906842624},
      {"1pib", 1125899906842624},
      {"1e", 1000000000000000000},
      {"1eb", 1000000000000000000},
      {"1ei", 1152921504606846976},
      {"15EiB", 17293822569102704640u},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.text);
    // Fatal on purpose, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The unit is lowercased in its message, while the range error repeats the input as written. 16EiB
// is 2^64, one more than uint64_t holds; 15EiB still fits above.
TEST(ParseSize, Errors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"10 XB", "unhandled size name: xb"},
      {"10 bytes", "unhandled size name: bytes"},
      {"10M B", "unhandled size name: m b"},
      {"-10MB", "parsing size number \"\": invalid syntax"},
      {"MB", "parsing size number \"\": invalid syntax"},
      {"", "parsing size number \"\": invalid syntax"},
      {"1.2.3MB", "parsing size number \"1.2.3\": invalid syntax"},
      {".", "parsing size number \".\": invalid syntax"},
      {"16EiB", "too large: 16EiB"},
      {"20 EB", "too large: 20 EB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
  };
  for (const auto& c : cases) {
    auto got = ParseSize(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvath::format
