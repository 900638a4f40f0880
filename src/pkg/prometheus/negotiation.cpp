#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prometheus/exposition.h"

namespace corvath::prometheus {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits s at every sep (empty pieces kept).
template <typename F>
void ForEachPiece(std::string_view s, char sep, F&& f) {
  while (true) {
    size_t at = s.find(sep);
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

struct MediaRange {
  std::string_view type, subType;
  double q = 1.0;
  std::string_view proto, encoding, version;
  bool hasVersion = false;
};

// A quality value; nullopt for anything that is not a number.
std::optional<double> ParseQuality(std::string_view s) {
  s = TrimSpaces(s);
  double q = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), q);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // "nan" and "inf" read as numbers, but a NaN would break the ordering the
  // sort relies on: such a value counts as unreadable.
  if (!std::isfinite(q)) return std::nullopt;
  return q;
}

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  ForEachPiece(header, ',', [&](std::string_view part) {
    MediaRange r;
    bool first = true, usable = true;
    ForEachPiece(part, ';', [&](std::string_view piece) {
      if (!usable) return;
      if (first) {
        first = false;
        size_t slash = piece.find('/');
        std::string_view type = TrimSpaces(piece.substr(0, slash));
        if (slash == std::string_view::npos) {
          // A bare "*" stands for "*/*".
          if (type != "*") usable = false;
          r.type = r.subType = "*";
          return;
        }
        std::string_view sub = piece.substr(slash + 1);
        if (sub.find('/') != std::string_view::npos) {
          usable = false;
          return;
        }
        r.type = type;
        r.subType = TrimSpaces(sub);
        return;
      }
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      std::string_view key = TrimSpaces(piece.substr(0, eq));
      std::string_view value = piece.substr(eq + 1);
      if (key == "q") {
        // An unreadable quality counts as 0: listed, but last.
        r.q = ParseQuality(value).value_or(0);
      } else if (key == "proto") {
        r.proto = TrimSpaces(value);
      } else if (key == "encoding") {
        r.encoding = TrimSpaces(value);
      } else if (key == "version") {
        r.version = TrimSpaces(value);
        r.hasVersion = true;
      }
    });
    if (usable) ranges.push_back(r);
  });
  // Highest quality first; at equal quality concrete types before wildcards,
  // and otherwise the order of the header.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    bool aw = a.type == "*", bw = b.type == "*";
    if (aw != bw) return bw;
    aw = a.subType == "*", bw = b.subType == "*";
    return aw != bw && bw;
  });
  return ranges;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  for (const auto& r : ParseAccept(accept)) {
    if (r.q <= 0) break;  // q=0: not acceptable, and sorted last
    if (r.type == "application" && r.subType == "vnd.google.protobuf" && r.proto == "io.prometheus.client.MetricFamily" &&
        r.encoding == "delimited") {
      return ExpositionFormat::ProtoDelimited;
    }
    if (r.type == "text" && r.subType == "plain" && (!r.hasVersion || r.version.empty() || r.version == "0.0.4")) {
      return ExpositionFormat::Text;
    }
  }
  return ExpositionFormat::Text;
}

ContentEncoding NegotiateEncoding(std::string_view acceptEncoding) {
  struct Entry {
    std::string_view coding;
    double q;
  };
  std::vector<Entry> entries;
  ForEachPiece(acceptEncoding, ',', [&](std::string_view part) {
    size_t semi = part.find(';');
    Entry entry{TrimSpaces(part.substr(0, semi)), 1.0};
    if (entry.coding.empty()) return;
    if (semi != std::string_view::npos) {
      bool valid = true;
      ForEachPiece(part.substr(semi + 1), ';', [&](std::string_view param) {
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || !EqualFold(TrimSpaces(param.substr(0, eq)), "q")) return;
        auto q = ParseQuality(param.substr(eq + 1));
        if (!q || *q < 0 || *q > 1) {
          valid = false;
        } else {
          entry.q = *q;
        }
      });
      // A coding with a broken quality is ignored rather than guessed at.
      if (!valid) return;
    }
    entries.push_back(entry);
  });

  const std::string_view offers[] = {"identity", "gzip"};
  double bestQ = -1;
  ContentEncoding best = ContentEncoding::Identity;
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& entry : entries) {
      if (entry.q > bestQ && (entry.coding == "*" || EqualFold(entry.coding, offers[i]))) {
        bestQ = entry.q;
        best = i == 0 ? ContentEncoding::Identity : ContentEncoding::Gzip;
      }
    }
  }
  // Nothing acceptable at all: an uncompressed body is the one every client reads.
  if (bestQ <= 0) return ContentEncoding::Identity;
  return best;
}

}  // namespace corvath::prometheus
