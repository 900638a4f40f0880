#pragma once

// Answers of a real engine REST service captured in tests/fixtures/rest,
// served by request target through the unix-socket test server.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/restclient/unix_server.h"
#include "support/process.h"

namespace corvath::testsupport {

inline constexpr std::string_view kRestBase = "/v4.0.0/libpod/";

inline std::string RestFixture(const std::string& name) { return ReadFile(CORVATH_FIXTURES "/rest/" + name); }
inline bool HaveRestFixture(const std::string& name) {
  return std::filesystem::exists(CORVATH_FIXTURES "/rest/" + name);
}

// The captured answer for target: listings, statistics and inspections by
// the first 12 characters of the ID; anything else as the service answers an
// unknown container.
inline Reply CapturedRestAnswer(const std::string& target) {
  if (!target.starts_with(kRestBase)) return {Answer(404, "Not Found", "{}")};
  const std::string path = target.substr(kRestBase.size());
  static const std::vector<std::pair<std::string, std::string>> listings = {
      {"containers/json?all=true", "containers_json.json"}, {"images/json", "images_json.json"},
      {"pods/json", "pods_json.json"},   {"networks/json", "networks_json.json"},
      {"volumes/json", "volumes_json.json"}, {"info", "info.json"},
  };
  for (const auto& [want, file] : listings) {
    if (path == want) return {Answer(200, "OK", RestFixture(file))};
  }
  if (path.starts_with("containers/stats?stream=false&containers=")) {
    return {Answer(200, "OK", RestFixture("containers_stats.json"))};
  }
  for (const std::string kind : {"containers", "pods"}) {
    const std::string file = (kind == "containers" ? "container_" : "pod_") + path.substr(kind.size() + 1, 12) + ".json";
    if (path.starts_with(kind + "/") && path.ends_with("/json") && HaveRestFixture(file)) {
      return {Answer(200, "OK", RestFixture(file))};
    }
  }
  return {RestFixture("raw_no_such_container.http")};
}

}  // namespace corvath::testsupport
