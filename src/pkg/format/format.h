#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Number and string texts in the forms the Prometheus ecosystem and its
// log tooling print them, shared by the exposition encoder and the logger.
namespace corvath::format {

// Shortest text that reads back as exactly v; exponent form when the decimal
// exponent is below -4 or at least 6 ("123456", "1e+06", "1.7092836e+09",
// "1.5e-05"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

// Double-quoted with backslash escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8 ("a\"b\n" -> "\"a\\\"b\\n\"").
std::string Quote(std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUTF8(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i] with its code point in
// *rune, or 0 when the bytes there are not one.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// s with every byte that is not part of a well-formed sequence replaced by
// U+FFFD, as generic JSON readers treat such input.
std::string ToValidUTF8(std::string_view s);

}  // namespace corvath::format
