#pragma once

// What every fuzz target shares: the input as text, and a check that stops
// the run with a message when an invariant does not hold (libFuzzer then
// keeps the input as a crash).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// The element count when output is a JSON listing the collectors read as
// such (an array of objects or nulls, or null), nullopt when they fall back
// to the text table.
inline std::optional<size_t> ListingLength(std::string_view output) {
  metrics::core::JSONParser json;
  auto items = metrics::core::DecodeObjectArray(json, output);
  if (!items) return std::nullopt;
  return items->size();
}

inline size_t LineCount(std::string_view text) {
  size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

inline bool HasSpace(std::string_view s) { return s.find_first_of(" \t\n\r\v\f") != std::string_view::npos; }

// A listing reader must give one record per element of a JSON listing, and
// from a text table only records whose first column is one whole field.
template <typename Records, typename FirstColumn>
void CheckListing(std::string_view output, const Records& records, FirstColumn&& first) {
  if (auto n = ListingLength(output)) {
    Check(records.size() == *n, "one record per listing element", output);
    return;
  }
  Check(records.size() <= LineCount(output), "at most one record per table line", output);
  for (const auto& r : records) {
    std::string_view id = first(r);
    Check(!id.empty() && !HasSpace(id), "a table record's first column is one field", id);
  }
}

// Whether every JSON string in text reads as its own bytes: no escapes, and
// no byte that invalid UTF-8 replacement could change.
inline bool Verbatim(std::string_view text) {
  for (char c : text) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A text a reader took from output must be part of it (when that can be seen).
inline void CheckFrom(std::string_view output, std::string_view got, const char* what) {
  if (Verbatim(output)) Check(output.find(got) != std::string_view::npos, what, got);
}

// The REST reader of a listing takes exactly what is a JSON listing, one
// record per element, and refuses anything else (there is no text table to
// fall back to), naming what it read.
template <typename Result, typename Records>
void CheckRestListing(std::string_view output, const Result& rest, std::string_view kind, Records&& records) {
  auto n = ListingLength(output);
  Check(rest.has_value() == n.has_value(), "the REST reader takes exactly the JSON listings", output);
  if (rest) {
    Check(records(*rest).size() == *n, "one REST record per listing element", output);
  } else {
    Check(rest.error().Text().find(kind) != std::string::npos, "a refused REST listing names its kind",
          rest.error().Text());
  }
}

}  // namespace corvath::fuzz
