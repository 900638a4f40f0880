#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace corvath::metrics {

// Whether name may name an engine: [a-zA-Z0-9_.-]+.
bool IsEngineName(std::string_view name);

// Where engine sockets are looked for, and how often.
struct DiscoverySettings {
  // Holds podman/podman.sock (the rootful engine, "system") and
  // user/<uid>/podman/podman.sock (each user's rootless engine).
  std::string root = "/run";
  std::chrono::nanoseconds interval = std::chrono::minutes(1);
  // The login name of a user id; nullopt when it has none.
  std::function<std::optional<std::string>(uid_t)> userName;
};

// The login name from the user database.
std::optional<std::string> LoginName(uid_t uid);

// An engine socket found, with the name of the user it belongs to.
struct FoundEngine {
  std::string name;
  std::string socket;
  uid_t owner = 0;  // who must serve the socket
  auto operator<=>(const FoundEngine&) const = default;
};

// Looks for the engines' sockets. A socket counts only when it is a socket
// (not a link to one) owned by the user it is named after: root for the
// rootful engine, the directory's uid for a user's. Not thread-safe: one
// caller scans.
class Discovery {
 public:
  Discovery(DiscoverySettings settings, logger::Logger& log);

  // The engines found now, by name. An engine that appeared or went since
  // the last scan is logged once; a refused socket is warned about once,
  // when it is first seen.
  std::vector<FoundEngine> Scan();

  const DiscoverySettings& Settings() const { return settings_; }

 private:
  void Consider(const std::string& dir, uid_t owner, std::optional<std::string> name,
                std::vector<FoundEngine>& found, std::set<std::string>& refused);

  DiscoverySettings settings_;
  logger::Logger& log_;
  std::map<std::string, std::string> known_;  // name -> socket
  std::set<std::string> refused_;              // sockets warned about
};

}  // namespace corvath::metrics
