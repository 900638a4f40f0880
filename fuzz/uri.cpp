// The engine URI of the command line and the configuration (ValidateURI).
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz.h"
#include "pkg/utils/http.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Length of a leading "scheme:" (letters, then letters, digits, "+-."), 0 if none.
size_t SchemeLength(std::string_view uri) {
  // The cast keeps bytes from 0x80 up from reaching isalpha as negative values, for which it is
  // undefined.
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return 0;
  size_t i = 1;
  while (i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) || uri[i] == '+' || uri[i] == '-' || uri[i] == '.')) ++i;
  return i < uri.size() && uri[i] == ':' ? i : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view uri = fuzz::Text(data, size);
  auto ok = utils::ValidateURI(uri);
  if (ok) {
    const std::string lower = Lower(uri);
    // The colon is part of the comparison, so a longer scheme such as "httpx:" does not count as
    // http.
    Check(lower.starts_with("http:") || lower.starts_with("https:"), "only http and https pass", uri);
  } else {
    const std::string& why = ok.error().Text();
    Check(why.starts_with("invalid URI format: ") || why.starts_with("unsupported scheme: "),
          "a refusal names its kind", why);
  }
  // The scheme is read in any case.
  if (size_t n = SchemeLength(uri)) {
    std::string flipped(uri);
    for (size_t i = 0; i < n; ++i) flipped[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(flipped[i])));
    Check(utils::ValidateURI(flipped).has_value() == ok.has_value(), "the scheme is read in any case", uri);
  }
  return 0;
}
