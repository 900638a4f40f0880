/*
 * Builds the request targets of the engine's REST API as plain strings; nothing is sent from here.
 * Each target starts at kLibpodBase, and the IDs, the filter and the start of the events pass
 * through EscapeSegment before they join a path or a query. The listing by IDs is the listing of
 * all with a filter added.
 */
#include "internal/metrics/rest/paths.h"

#include <fmt/format.h>

namespace corvath::metrics {

std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned: a signed char from 0x80 up would be negative and index kHex out of
  // range.
  for (unsigned char ch : text) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // The high half comes first: '/' is 0x2F and gives %2F.
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

std::string ContainersTarget() { return fmt::format("{}/containers/json?all=true", kLibpodBase); }

std::string ContainersTarget(const std::vector<std::string>& ids) {
  // The IDs are whole and hexadecimal, so they are literal in the engine's
  // pattern match; anything else is not asked for.
  std::string filter = R"({"id":[)";
  for (const auto& id : ids) {
    if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    // A '[' at the end means no ID is in yet, so a skipped ID leaves no stray comma: "ab", "x",
    // "cd" give {"id":["ab","cd"]}.
    if (filter.back() != '[') filter += ',';
    filter += '"' + id + '"';
  }
  filter += "]}";
  return ContainersTarget() + "&filters=" + EscapeSegment(filter);
}

std::string ContainerStatsTarget(const container::Status& status) {
  std::string target = fmt::format("{}/containers/stats?stream=false", kLibpodBase);
  for (const auto& c : status.Containers) {
    target += "&containers=";
    target += EscapeSegment(c.ID);
  }
  return target;
}

std::string ContainerStatsStreamTarget(std::chrono::seconds interval) {
  return fmt::format("{}/containers/stats?stream=true&interval={}", kLibpodBase, interval.count());
}

std::string ContainerTarget(std::string_view id) {
  return fmt::format("{}/containers/{}/json", kLibpodBase, EscapeSegment(id));
}

std::string PodsTarget() { return fmt::format("{}/pods/json", kLibpodBase); }

std::string PodTarget(std::string_view id) { return fmt::format("{}/pods/{}/json", kLibpodBase, EscapeSegment(id)); }

// path goes in unescaped, its "/" being separators, so an engine-given ID must not come this way.
std::string ApiTarget(std::string_view path) { return fmt::format("{}/{}", kLibpodBase, path); }

std::string EventsTarget(std::string_view since) {
  return fmt::format("{}/events?stream=true&since={}", kLibpodBase, EscapeSegment(since));
}

}  // namespace corvath::metrics
