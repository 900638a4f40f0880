/*
 * Splits a request target into path and raw query, and looks up values in that query on demand.
 * SplitTarget decodes the path strictly and fails on a bad escape, while Query decodes leniently
 * on each call.
 */
#include "pkg/httpserver/target.h"

#include <optional>
#include <string>
#include <vector>

#include "pkg/httpserver/fields.h"

namespace corvath::httpserver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be there: "%4" fails, since 0 + 2 is not below its size 2, while "%41"
    // gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A query's name or value as a form encodes it; lenient, since a query
// part nobody asks for must not fail the request.
std::string FormDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      // A '%' without two hex digits after it stays as it is, so "100%" comes out unchanged.
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Request::Query(std::string_view name) const {
  std::vector<std::string> values;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // Decoding follows the splitting, so an escaped "%26" or "%3D" is never taken for a separator.
    // For "a=1&b=2&a", the name "a" yields "1" and an empty string.
    if (FormDecode(pair.substr(0, eq)) != name) continue;
    values.push_back(eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1)));
  }
  return values;
}

bool SplitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && EqualFold(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      auto slash = rest.find_first_of("/?");
      // Drops the host; with nothing after it the path becomes "/".
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!rest.empty() && rest.front() == '?') {
        req.query = std::string(rest.substr(1));
        req.path.assign(1, '/');
        return true;
      }
      break;
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  auto q = rest.find('?');
  // Cut at the first '?' before decoding, so "%3F" stays part of the path.
  auto path = PercentDecode(rest.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
  return true;
}

}  // namespace corvath::httpserver
