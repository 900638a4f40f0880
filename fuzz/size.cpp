// Size texts: the log file's max_size ("10MB", "1.5 gb") and the engine's
// printed sizes in statistics and image tables ("8.08MB", "1.5GiB").
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz.h"
#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/image/image.h"
#include "pkg/format/size.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

// The unsigned char parameter matters: fuzz input holds bytes above 0x7F, and toupper is undefined
// for the negative values a signed char could give.
std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Units are read in any case.
template <typename Parse>
void CheckCaseBlind(std::string_view text, Parse&& parse) {
  // lower is the text as given, not lowercased, so "10mb" is compared with "10MB".
  auto lower = parse(text);
  auto upper = parse(Upper(text));
  Check(lower.has_value() == upper.has_value(), "a size reads alike in any case", text);
  // Dereferencing upper rests on the check above, by which both readings succeed or fail together.
  if (lower) Check(*lower == *upper, "a size has the same value in any case", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  CheckCaseBlind(text, format::ParseSize);
  // Only an accepted text is tried again with a space: "10MB " must read the same as "10MB".
  if (auto n = format::ParseSize(text)) {
    auto spaced = format::ParseSize(std::string(text) + " ");
    Check(spaced.has_value() && *spaced == *n, "white space after the unit does not count", text);
  }

  // The list deduces one element type, so both parsers must keep the same signature.
  for (auto parse : {metrics::container::defaultParser::parseSizeToBytes, metrics::image::parseSizeToBytes}) {
    CheckCaseBlind(text, parse);
    if (auto n = parse(text)) Check(*n >= 0, "an engine size is never negative", text);
  }
  return 0;
}
