#include "internal/server/activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace corvath::server {

namespace {

// The first descriptor the protocol passes; 0 to 2 are the standard streams.
constexpr int kFirstPassedDescriptor = 3;

std::optional<long> PositiveNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// A dozen lines of our own rather than libsystemd's sd_listen_fds: the same
// protocol, read the same way, without a new dependency.
std::vector<files::Descriptor> TakeActivatedSockets() {
  const auto pid = PositiveNumber(std::getenv("LISTEN_PID"));
  const auto count = PositiveNumber(std::getenv("LISTEN_FDS"));
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);

  std::vector<files::Descriptor> sockets;
  if (!pid || *pid != ::getpid() || !count || *count > 1024 * 1024) return sockets;
  for (long i = 0; i < *count; ++i) {
    const int fd = kFirstPassedDescriptor + static_cast<int>(i);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    // One that is not open or not a listening socket is refused when the
    // server takes it over, naming it.
    sockets.emplace_back(fd);
  }
  return sockets;
}

std::string LocalAddressText(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  char host[INET6_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    if (local.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
      if (::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return fmt::format("{}:{}", host, ntohs(in->sin_port));
    } else if (local.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) {
        return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
      }
    }
  }
  return fmt::format("fd {}", fd);
}

}  // namespace corvath::server
