// Content negotiation of the metrics route: Accept and Accept-Encoding.
// The input is both headers, split at the first newline.
#include <algorithm>
#include <cctype>

#include "fuzz.h"
#include "pkg/prometheus/exposition.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

bool ContainsFold(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const size_t cut = std::min(input.find('\n'), input.size());
  const std::string_view accept = input.substr(0, cut);
  const std::string_view acceptEncoding = input.substr(std::min(cut + 1, input.size()));

  // Only a client that names them gets the binary format or a compressed body.
  if (prometheus::NegotiateFormat(accept) == prometheus::ExpositionFormat::ProtoDelimited) {
    Check(ContainsFold(accept, "vnd.google.protobuf") && ContainsFold(accept, "delimited"),
          "protobuf only when asked for", accept);
  }
  if (prometheus::NegotiateEncoding(acceptEncoding) == prometheus::ContentEncoding::Gzip) {
    Check(ContainsFold(acceptEncoding, "gzip"), "gzip only when asked for", acceptEncoding);
  }
  return 0;
}
