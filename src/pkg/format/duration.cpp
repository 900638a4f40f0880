#include "pkg/format/duration.h"

#include <cstdint>
#include <limits>

#include "pkg/format/format.h"

namespace corvath::format {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The number at the front of one "<number><unit>" piece: a whole part, then
// an optional fraction. Fraction digits beyond what fits are dropped.
struct Number {
  uint64_t whole = 0;
  uint64_t frac = 0, scale = 1;
  size_t length = 0;  // characters read
  bool valid = false;  // at least one digit, and the whole part fits
};

Number ReadNumber(std::string_view text) {
  Number n;
  size_t i = 0;
  bool overflow = false;
  while (i < text.size() && IsDigit(text[i])) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (overflow || n.whole > (kMax - digit) / 10) {
      overflow = true;
    } else {
      n.whole = n.whole * 10 + digit;
    }
    ++i;
  }
  const bool hadWhole = i > 0;
  bool hadFrac = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < text.size() && IsDigit(text[i])) {
      if (n.scale <= kMax / 10) {
        n.frac = n.frac * 10 + static_cast<uint64_t>(text[i] - '0');
        n.scale *= 10;
      }
      ++i;
    }
    hadFrac = i > start;
  }
  n.length = i;
  n.valid = (hadWhole || hadFrac) && !overflow;
  return n;
}

// The unit called name; none when it is not one of kUnits.
const Unit* FindUnit(std::string_view name) {
  for (const auto& candidate : kUnits) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

// The length of the unit at the front of text: up to the next number.
size_t UnitLength(std::string_view text) {
  size_t u = 0;
  while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
  return u;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return errors::Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    const Number number = ReadNumber(text);
    if (!number.valid) return invalid();
    text.remove_prefix(number.length);

    const std::string_view unitName = text.substr(0, UnitLength(text));
    if (unitName.empty()) return errors::Fail("time: missing unit in duration " + Quote(orig));
    const Unit* unit = FindUnit(unitName);
    if (!unit) return errors::Fail("time: unknown unit " + Quote(unitName) + " in duration " + Quote(orig));
    text.remove_prefix(unitName.size());

    if (number.whole > kMax / unit->ns) return invalid();
    uint64_t v = number.whole * unit->ns;
    if (number.frac > 0) {
      v += static_cast<uint64_t>(static_cast<long double>(number.frac) * unit->ns / number.scale);
    }
    if (v > kMax - total) return invalid();
    total += v;
  }
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Adding 1 before negating keeps the lowest int64 value in range; the 1 is put back once the
  // number is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  // Fractions are printed with trailing zeros trimmed.
  auto fraction = [](uint64_t value, uint64_t unit) {
    std::string s = std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest != 0) {
      // Adding unit keeps the leading zeros of the remainder: 1050000 ns in ms leaves 50000,
      // printed as 1050000, cut to "050000" and trimmed to "05", giving "1.05ms".
      std::string digits = std::to_string(rest + unit).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 1000) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fraction(u, 1000000) + "ms";
  } else {
    // For 5400000000000 ns, mins is 90 and secNs 0, so the text grows from "0s" to "30m0s" to
    // "1h30m0s".
    uint64_t secNs = u % 60000000000ull;
    uint64_t mins = u / 60000000000ull;
    out = fraction(secNs, 1000000000) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace corvath::format
