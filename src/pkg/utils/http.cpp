#include "pkg/utils/http.h"

#include <fmt/format.h>

#include <cctype>
#include <expected>
#include <optional>
#include <string>

#include "pkg/format/format.h"

namespace corvath::utils {
namespace {

struct Parsed {
  std::string scheme;  // lower case; empty for a path
};

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks %XX escapes; gives the first bad one.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return std::nullopt;
}

bool ValidHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=[]:%").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Each step below gives why the text is no request URI, or nothing.
using Why = std::optional<std::string>;

Why BadText(std::string_view raw) {
  if (raw.empty()) return "empty url";
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
  }
  return std::nullopt;
}

Why BadEscapeIn(std::string_view s) {
  if (auto bad = BadEscape(s)) return fmt::format("invalid URL escape {}", format::Quote(*bad));
  return std::nullopt;
}

struct SchemeSplit {
  std::string scheme;  // lower case; empty when the text has none
  std::string_view rest;
};

// A scheme is letters, then letters, digits, '+', '-' or '.', up to the
// first ':'; a text that starts otherwise has none.
std::expected<SchemeSplit, std::string> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return SchemeSplit{std::move(scheme), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{{}, raw};
}

// The authority ("user@host:port") of "//authority/path".
Why BadAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return fmt::format("invalid port {} after host", format::Quote(port));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fmt::format("invalid port {} after host", format::Quote(port));
      }
    }
  }
  for (char c : host) {
    if (!ValidHostChar(c)) return fmt::format("invalid character {} in host name", format::Quote(std::string(1, c)));
  }
  return BadEscapeIn(host);
}

// A request URI: an absolute URI ("scheme:...") or an absolute path.
errors::Result<Parsed> ParseRequestURI(std::string_view raw) {
  auto fail = [&](const std::string& why) {
    return errors::Fail(fmt::format("parse {}: {}", format::Quote(raw), why));
  };
  if (Why why = BadText(raw)) return fail(*why);
  auto split = SplitScheme(raw);
  if (!split) return fail(split.error());
  Parsed out{std::move(split->scheme)};
  // The query is not part of the authority or the path, and its escapes are
  // not checked.
  std::string_view rest = split->rest.substr(0, split->rest.find('?'));
  if (!rest.starts_with("/")) {
    // "scheme:opaque" is a URI; anything else without a leading "/" is not.
    if (out.scheme.empty()) return fail("invalid URI for request");
    return out;
  }
  std::string_view path = rest;
  if (!out.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto end = authority.find('/');
    path = end == std::string_view::npos ? std::string_view{} : authority.substr(end);
    if (Why why = BadAuthority(authority.substr(0, end))) return fail(*why);
  }
  if (Why why = BadEscapeIn(path)) return fail(*why);
  return out;
}

}  // namespace

errors::Result<> ValidateURI(std::string_view uri) {
  auto parsed = ParseRequestURI(uri);
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "invalid URI format"));
  if (parsed->scheme == "http" || parsed->scheme == "https") return {};
  return errors::Fail(fmt::format("unsupported scheme: {}", parsed->scheme));
}

}  // namespace corvath::utils
