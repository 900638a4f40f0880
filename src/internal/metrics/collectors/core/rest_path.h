#pragma once

#include <string>
#include <string_view>

// Request targets of the engine's REST service: what the engine serves
// where. The client that sends them knows no engine.
namespace corvath::metrics::core {

// The versioned base of the engine's own API, served by Podman 4 and 5.
inline constexpr std::string_view kLibpodBase = "/v4.0.0/libpod";

// text with every byte but [A-Za-z0-9_-] percent-encoded, fit for one path
// segment or one query value: an engine-given ID can never change which
// endpoint is asked (no "/", "..", "?" or "&" get through).
inline std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

}  // namespace corvath::metrics::core
