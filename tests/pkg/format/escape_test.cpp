/*
 * Pins the text that the escaping templates produce. A policy is a compile-time value passed as a
 * template argument, and the first test runs each input through four of them side by side. A
 * second table holds the JSON form that is fit for HTML, and the last test covers appending to a
 * string that already has content.
 */
#include "pkg/format/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace corvath::format {
namespace {

// One input through each kind of policy the codebase uses: what one escapes
// another keeps.
constexpr EscapePolicy kLabelValue{.named = kNamedBackslash | kNamedNewline | kNamedQuote};
// With keepFolds a newline followed by indentation stays raw: "err:\n  cause" comes out unchanged,
// while the newline in "l1\nl2" is escaped.
constexpr EscapePolicy kLogMessage{.named = kNamedNewline | kNamedReturn | kNamedTab,
                                   .controls = ControlHex::kTwoDigits,
                                   .c1AsUnicode = true,
                                   .keepFolds = true};
// kShort writes no leading zero, so byte 7 becomes \x7 here and \x07 under kLogMessage.
constexpr EscapePolicy kProtoString{.quoted = true,
                                    .named = kNamedQuote | kNamedBackslash | kNamedNewline | kNamedReturn | kNamedTab,
                                    .controls = ControlHex::kShort,
                                    .invalidAsHex = true};

TEST(AppendEscaped, EachPolicyEscapesOnlyWhatItNames) {
  const struct {
    std::string in;
    std::string quoted, label, log, proto;
  } cases[] = {
      {"plain é", "\"plain é\"", "plain é", "plain é", "\"plain é\""},
      {"a\"b\\c", R"("a\"b\\c")", R"(a\"b\\c)", "a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2", R"("l1\nl2")", R"(l1\nl2)", R"(l1\nl2)", R"("l1\nl2")"},
      {"err:\n  cause", R"("err:\n  cause")", R"(err:\n  cause)", "err:\n  cause", R"("err:\n  cause")"},
      {"\t\r\a\x01\x7f", R"("\t\r\a\x01\x7f")", "\t\r\a\x01\x7f", R"(\t\r\x07\x01\x7f)", R"("\t\r\x7\x1\x7f")"},
      {"c1 \xc2\x85", R"("c1 \u0085")", "c1 \xc2\x85", R"(c1 \u0085)", "\"c1 \xc2\x85\""},
      {"bad \xff\xc3", R"("bad \xff\xc3")", "bad \xff\xc3", "bad \xff\xc3", R"("bad \xff\xc3")"},
      {"", "\"\"", "", "", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped<kGoQuoted>(c.in), c.quoted) << c.in;
    // Quote is held to the same column as kGoQuoted, so the two must agree on each input.
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(Escaped<kLabelValue>(c.in), c.label) << c.in;
    EXPECT_EQ(Escaped<kLogMessage>(c.in), c.log) << c.in;
    EXPECT_EQ(Escaped<kProtoString>(c.in), c.proto) << c.in;
  }
}

// The row with a NUL passes an explicit length of 5, because a string built from the bare literal
// would end at its first byte. Of the three neighbouring code points near the end, just U+2028 and
// U+2029 are escaped; U+202A stays raw.
TEST(AppendEscaped, JSONStringSafeInsideHTML) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain é", "\"plain é\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del \x7f", "\"del \x7f\""},
      {"c1 \xc2\x85", "\"c1 \xc2\x85\""},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9 ok \xe2\x80\xaa", "\"ls \\u2028 ps \\u2029 ok \xe2\x80\xaa\""},
      {"bad \xff\xc3 x", R"("bad \ufffd\ufffd x")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped<kJSONHTMLSafe>(c.in), c.want) << c.in;
}

TEST(AppendEscaped, AppendsToWhatIsThere) {
  std::string out = "name=\"";
  AppendEscaped<kLabelValue>(out, "x\ny");
  EXPECT_EQ(out, "name=\"x\\ny");
}

}  // namespace
}  // namespace corvath::format
