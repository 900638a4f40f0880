/*
 * Composes request targets under kLibpodBase for the engine's listings, inspections, statistics
 * and general information. Container and pod IDs are escaped on the way in, while the fixed paths
 * are plain text.
 */
#include "internal/metrics/rest_paths.h"

#include <fmt/format.h>

namespace corvath::metrics {

std::string EscapeSegment(std::string_view text) {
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
      // Two digits in every case, so a byte such as 0x0A gives %0A and not %A.
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
  return out;
}

std::string ContainersTarget() { return fmt::format("{}/containers/json?all=true", kLibpodBase); }

std::string ContainerStatsTarget(const container::Status& status) {
  std::string target = fmt::format("{}/containers/stats?stream=false", kLibpodBase);
  for (const auto& c : status.Containers) {
    // The key is repeated for each container: IDs a1 and b2 add &containers=a1&containers=b2.
    target += "&containers=";
    target += EscapeSegment(c.ID);
  }
  return target;
}

std::string ContainerTarget(std::string_view id) {
  // Escaping keeps the ID one segment: "a/b" asks for containers/a%2Fb/json.
  return fmt::format("{}/containers/{}/json", kLibpodBase, EscapeSegment(id));
}

std::string PodsTarget() { return fmt::format("{}/pods/json", kLibpodBase); }

std::string PodTarget(std::string_view id) { return fmt::format("{}/pods/{}/json", kLibpodBase, EscapeSegment(id)); }

std::string ImagesTarget() { return fmt::format("{}/images/json", kLibpodBase); }
std::string NetworksTarget() { return fmt::format("{}/networks/json", kLibpodBase); }
std::string VolumesTarget() { return fmt::format("{}/volumes/json", kLibpodBase); }
std::string InfoTarget() { return fmt::format("{}/info", kLibpodBase); }

}  // namespace corvath::metrics
