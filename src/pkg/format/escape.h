#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/format/format.h"

// Backslash escaping of text for the places that print it: Go-quoted strings
// in error texts, log lines, the Prometheus text format, the protobuf text
// form of gather errors and the JSON strings of the health report. They
// differ only in which characters they escape and how, which a policy states;
// the escaper is compiled once per policy, so the exposition's hot loop pays
// for no choice it does not make.
namespace corvath::format {

// Characters written as a backslash and a letter (or themselves).
enum Named : unsigned {
  kNamedNone = 0,
  kNamedQuote = 1u << 0,      // \"
  kNamedBackslash = 1u << 1,  // \\ (with a backslash)
  kNamedNewline = 1u << 2,    // \n
  kNamedReturn = 1u << 3,     // \r
  kNamedTab = 1u << 4,        // \t
  kNamedBell = 1u << 5,       // \a, \b, \f, \v
  kNamedGo = kNamedQuote | kNamedBackslash | kNamedNewline | kNamedReturn | kNamedTab | kNamedBell,
};

// How the other C0 controls and DEL are written.
enum class ControlHex {
  kKeep,       // as they are
  kTwoDigits,  // \x07
  kShort,      // \x7 (no leading zero)
  kUnicode,    // \u0007, the C0 controls only: JSON takes DEL as it is
};

struct EscapePolicy {
  bool quoted = false;  // between double quotes
  unsigned named = kNamedNone;
  ControlHex controls = ControlHex::kKeep;
  // The C1 controls (U+0080..U+009F) as \u0080; else kept.
  bool c1AsUnicode = false;
  // Bytes that are not well-formed UTF-8 as \xHH; else kept.
  bool invalidAsHex = false;
  // Bytes that are not well-formed UTF-8 as \ufffd, one for each byte.
  bool invalidAsReplacement = false;
  // <, >, & and the line separators U+2028, U+2029 as \u escapes, so that
  // the text can sit inside HTML or a script.
  bool htmlSafe = false;
  // A line end followed by a space stays a line end: the further lines of a
  // folded text are indented, so they cannot pass for lines of their own.
  bool keepFolds = false;
};

// Go's strconv.Quote, as error texts quote names and values.
inline constexpr EscapePolicy kGoQuoted{.quoted = true,
                                        .named = kNamedGo,
                                        .controls = ControlHex::kTwoDigits,
                                        .c1AsUnicode = true,
                                        .invalidAsHex = true};

// A JSON string that is safe inside HTML, as the health report writes it.
inline constexpr EscapePolicy kJSONHTMLSafe{
    .quoted = true,
    .named = kNamedQuote | kNamedBackslash | kNamedNewline | kNamedReturn | kNamedTab,
    .controls = ControlHex::kUnicode,
    .invalidAsReplacement = true,
    .htmlSafe = true};

namespace detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The letter after the backslash for c under named, or 0.
constexpr char NamedLetter(unsigned named, unsigned char c) {
  switch (c) {
    case '"': return named & kNamedQuote ? '"' : 0;
    case '\\': return named & kNamedBackslash ? '\\' : 0;
    case '\n': return named & kNamedNewline ? 'n' : 0;
    case '\r': return named & kNamedReturn ? 'r' : 0;
    case '\t': return named & kNamedTab ? 't' : 0;
    case '\a': return named & kNamedBell ? 'a' : 0;
    case '\b': return named & kNamedBell ? 'b' : 0;
    case '\f': return named & kNamedBell ? 'f' : 0;
    case '\v': return named & kNamedBell ? 'v' : 0;
    default: return 0;
  }
}

inline void AppendHex(std::string& out, std::string_view prefix, uint32_t v, bool shortForm) {
  out.append(prefix);
  if (!shortForm || v >= 0x10) out += kHexDigits[(v >> 4) & 0xF];
  out += kHexDigits[v & 0xF];
}

// The helpers below escape what stands at s[i] as P asks and give the index
// after it. One that escapes first copies the unescaped run s[start, i) to
// out and moves start past what it wrote for.

// A byte from 0x80 on: the UTF-8 sequence it begins, or an invalid byte.
template <EscapePolicy P>
std::size_t EscapeNonASCII(std::string& out, std::string_view s, std::size_t i, std::size_t& start) {
  const auto c = static_cast<unsigned char>(s[i]);
  uint32_t r = 0;
  const std::size_t n = DecodeRune(s, i, &r);
  auto flush = [&] { out.append(s.data() + start, i - start); };
  if (n == 0 && P.invalidAsHex) {
    flush();
    AppendHex(out, "\\x", c, false);
    return start = i + 1;
  }
  if (n == 0 && P.invalidAsReplacement) {
    flush();
    out += "\\ufffd";
    return start = i + 1;
  }
  if (n != 0 && P.c1AsUnicode && r < 0xA0) {
    flush();
    AppendHex(out, "\\u00", r, false);
    return start = i + n;
  }
  if (n != 0 && P.htmlSafe && (r == 0x2028 || r == 0x2029)) {
    flush();
    AppendHex(out, "\\u", r >> 8, false);
    AppendHex(out, "", r & 0xFF, false);
    return start = i + n;
  }
  return i + (n == 0 ? 1 : n);
}

// Any other byte: ASCII, or any byte when P looks at no sequences.
template <EscapePolicy P>
std::size_t EscapeASCII(std::string& out, std::string_view s, std::size_t i, std::size_t& start) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto flush = [&] { out.append(s.data() + start, i - start); };
  if constexpr (P.htmlSafe) {
    if (c == '<' || c == '>' || c == '&') {
      flush();
      AppendHex(out, "\\u00", c, false);
      return start = i + 1;
    }
  }
  if (const char letter = NamedLetter(P.named, c)) {
    if (P.keepFolds && c == '\n' && i + 1 < s.size() && s[i + 1] == ' ') return i + 1;
    flush();
    out += '\\';
    out += letter;
    return start = i + 1;
  }
  if (P.controls != ControlHex::kKeep && (c < 0x20 || (c == 0x7F && P.controls != ControlHex::kUnicode))) {
    flush();
    if (P.controls == ControlHex::kUnicode) AppendHex(out, "\\u00", c, false);
    else AppendHex(out, "\\x", c, P.controls == ControlHex::kShort);
    return start = i + 1;
  }
  return i + 1;
}

}  // namespace detail

// Appends s escaped under policy P. Unescaped runs are copied in one step.
template <EscapePolicy P>
void AppendEscaped(std::string& out, std::string_view s) {
  constexpr bool kRunes = P.c1AsUnicode || P.invalidAsHex || P.invalidAsReplacement || P.htmlSafe;
  if constexpr (P.quoted) out += '"';
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    if constexpr (kRunes) {
      if (static_cast<unsigned char>(s[i]) >= 0x80) {
        i = detail::EscapeNonASCII<P>(out, s, i, start);
        continue;
      }
    }
    i = detail::EscapeASCII<P>(out, s, i, start);
  }
  out.append(s.data() + start, s.size() - start);
  if constexpr (P.quoted) out += '"';
}

template <EscapePolicy P>
std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendEscaped<P>(out, s);
  return out;
}

}  // namespace corvath::format
