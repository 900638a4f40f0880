/*
 * Finds the podman sockets under a root directory and gives each one a name and an owning uid.
 * Scan hands the rootful directory first and then the users' directories, in uid order, to
 * Consider, which adds an engine to the result, notes a refusal, or does nothing when there is no
 * socket. What the previous scan left in known_ and refused_ decides what is logged, so a scan
 * that finds nothing changed logs nothing.
 */
#include "internal/metrics/engines/discovery.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/errors/errors.h"

namespace corvath::metrics {

bool IsEngineName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

namespace {

constexpr char kSocketName[] = "podman.sock";
constexpr char kSystemName[] = "system";

std::optional<uid_t> UidOf(std::string_view text) {
  uid_t uid = 0;
  // The whole text has to be the number: "1000" gives 1000, while "1000x", an empty name or one
  // too large for uid_t gives nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

// Why the socket in dir may not be read as owner's engine; nullopt: it may.
// Empty text: there is no socket at all.
std::optional<std::string> Refusal(const std::string& dir, uid_t owner) {
  // The podman directory of a user's is the user's own: a link there could
  // point at anyone's socket, so it is not followed, and neither is the
  // socket itself.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The empty text keeps a user without a podman directory out of the log, as Consider drops it
    // without noting a refusal.
    if (errno == ENOENT) return std::string();
    const bool notDir = errno == ELOOP || errno == ENOTDIR;
    return fmt::format("{}: {}", dir, notDir ? "not a directory; links are not followed" : errors::ErrnoText(errno));
  }
  struct stat st {};
  // Looked up through fd, so the entry examined lies in the directory opened above even if the
  // path is replaced in between.
  const int statted = ::fstatat(fd, kSocketName, &st, AT_SYMLINK_NOFOLLOW);
  // Kept before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  if (statted != 0) return err == ENOENT ? std::string() : errors::ErrnoText(err);
  if (!S_ISSOCK(st.st_mode)) return std::string("not a socket");
  if (st.st_uid != owner) return fmt::format("owned by uid {}, not by uid {}", st.st_uid, owner);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LoginName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // pw_name points into buf, so the name is copied out before buf goes. An entry too large for buf
  // gives nullopt, just as an unknown uid does.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

Discovery::Discovery(DiscoverySettings settings, logger::Logger& log) : settings_(std::move(settings)), log_(log) {
  // Scan calls userName without testing it, and an empty std::function would throw.
  if (!settings_.userName) settings_.userName = LoginName;
}

// The checks run in order and the first reason stands. Each later one is guarded by !why, which is
// also what makes *name valid where it is read.
void Discovery::Consider(const std::string& dir, uid_t owner, std::optional<std::string> name,
                         std::vector<FoundEngine>& found, std::set<std::string>& refused) {
  const std::string socket = dir + "/" + kSocketName;
  auto why = Refusal(dir, owner);
  if (!why && !name) why = fmt::format("uid {} has no login name", owner);
  if (!why && !IsEngineName(*name)) why = fmt::format("the login name \"{}\" is not an engine name", *name);
  if (!why) {
    // The engine found first keeps the name: "system" is considered before the users, so a user
    // who logs in as "system" is refused.
    auto taken = std::find_if(found.begin(), found.end(), [&](const FoundEngine& f) { return f.name == *name; });
    if (taken != found.end()) why = fmt::format("the name \"{}\" is taken by {}", *name, taken->socket);
  }
  if (!why) {
    found.push_back({std::move(*name), socket, owner});
    return;
  }
  if (why->empty()) return;
  refused.insert(socket);
  // refused_ still holds the previous scan's sockets here, so one refused again stays quiet, and
  // one that was absent for a scan is warned about anew.
  if (!refused_.contains(socket)) log_.Warn("engine socket refused", {{"socket", socket}, {"error", *why}});
}

std::vector<FoundEngine> Discovery::Scan() {
  std::vector<FoundEngine> found;
  std::set<std::string> refused;
  Consider(settings_.root + "/podman", 0, std::string(kSystemName), found, refused);

  std::error_code ec;
  const std::string users = settings_.root + "/user";
  std::vector<std::pair<uid_t, std::string>> dirs;
  // With ec, a users directory that cannot be opened gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(users, ec)) {
    const std::string text = entry.path().filename().string();
    if (auto uid = UidOf(text)) dirs.emplace_back(*uid, entry.path().string());
  }
  // Directory order is unspecified; sorting by uid lets the same one of two users with equal names
  // win at every scan.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& [uid, dir] : dirs) Consider(dir + "/podman", uid, settings_.userName(uid), found, refused);
  refused_ = std::move(refused);

  std::map<std::string, std::string> now;
  for (const auto& f : found) now.emplace(f.name, f.socket);
  for (const auto& [name, socket] : known_) {
    // A name that moved to another socket counts as both gone and appeared.
    if (auto it = now.find(name); it == now.end() || it->second != socket) {
      log_.Info("engine gone", {{"engine", name}, {"socket", socket}});
    }
  }
  for (const auto& [name, socket] : now) {
    if (auto it = known_.find(name); it == known_.end() || it->second != socket) {
      log_.Info("engine appeared", {{"engine", name}, {"socket", socket}});
    }
  }
  known_ = std::move(now);
  return found;
}

}  // namespace corvath::metrics
