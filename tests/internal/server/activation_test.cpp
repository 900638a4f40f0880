// The sockets systemd passes: taken only when they are meant for this
// process, made close-on-exec, and the variables gone either way.
#include "internal/server/activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/ipv6.h"

namespace corvath::server {
namespace {

// A listening socket on the loopback address of family, and its port.
files::Descriptor Listening(int family, int* port) {
  files::Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and tests do
  // not collide on a fixed number.
  sockaddr_storage addr{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    size = sizeof *in6;
  }
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
  EXPECT_EQ(::listen(fd.Get(), 4), 0);
  // Writes the chosen port back into addr, in network byte order; size goes in as the room
  // available and comes out as the length used.
  EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &size), 0);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}

// Puts a socket at descriptor 3, as the service manager does, for the
// length of a test; whatever the test process had there comes back after.
class AtDescriptorThree {
 public:
  // The copy of the old descriptor is placed at 100 or above, away from the low numbers. It is -1
  // if 3 was not open, and the destructor then closes 3 instead of restoring it. dup2 leaves the
  // caller's fd open, so one socket can serve several cases.
  explicit AtDescriptorThree(int fd) : saved_(::fcntl(3, F_DUPFD_CLOEXEC, 100)) { ::dup2(fd, 3); }
  ~AtDescriptorThree() {
    if (saved_ >= 0) {
      ::dup2(saved_, 3);
      ::close(saved_);
    } else {
      ::close(3);
    }
  }

 private:
  int saved_;
};

TEST(TakeActivatedSockets, TakesOnlySocketsMeantForThisProcessAndAlwaysRemovesTheVariables) {
  int port = 0;
  files::Descriptor socket = Listening(AF_INET, &port);
  const std::string self = std::to_string(::getpid());
  // This only has to differ from the test's own id; no such process needs to exist.
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    std::string name;
    std::optional<std::string> pid, fds;
    bool taken;
  };
  // "1x" would pass for 1 if parsing stopped at the first character that is not a digit, so the
  // whole value has to be checked.
  const std::vector<Case> cases = {
      {"meant for this process", self, "1", true},
      {"meant for another process", other, "1", false},
      {"no LISTEN_PID", std::nullopt, "1", false},
      {"no descriptors", self, "0", false},
      {"a count that is not a number", self, "1x", false},
      {"no LISTEN_FDS", self, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If the socket itself has number 3, dup2 onto the same number changes nothing and the
    // close-on-exec flag from Listening stays set. The flag is therefore cleared next, since the
    // checks below use it to tell a taken socket from an untouched one.
    AtDescriptorThree passed(socket.Get());
    ::fcntl(3, F_SETFD, 0);
    // An absent value means the variable is simply not set, which relies on the call in the
    // previous case having removed it.
    if (c.pid) ::setenv("LISTEN_PID", c.pid->c_str(), 1);
    if (c.fds) ::setenv("LISTEN_FDS", c.fds->c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "corvath.socket", 1);

    // taken is destroyed before passed, and both lay claim to descriptor 3; that is why a socket
    // that was taken is released at the end of the case.
    std::vector<files::Descriptor> taken = TakeActivatedSockets();
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    if (!c.taken) {
      EXPECT_TRUE(taken.empty());
      // This also fails if 3 was closed: fcntl then returns -1, which has the flag's bit set.
      EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0) << "a socket not taken was changed";
      continue;
    }
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Get(), 3);
    EXPECT_NE(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0) << "engine commands would inherit it";
    EXPECT_EQ(LocalAddressText(taken[0].Get()), "127.0.0.1:" + std::to_string(port));
    (void)taken[0].Release();  // AtDescriptorThree closes it
  }
}

TEST(LocalAddressText, NamesTheAddressAsListenEntriesAreWritten) {
  int port = 0;
  files::Descriptor v4 = Listening(AF_INET, &port);
  EXPECT_EQ(LocalAddressText(v4.Get()), "127.0.0.1:" + std::to_string(port));
  // Hosts without an IPv6 loopback skip this part. The brackets keep the colons of the address
  // apart from the one before the port.
  if (testsupport::HasIPv6Loopback()) {
    files::Descriptor v6 = Listening(AF_INET6, &port);
    EXPECT_EQ(LocalAddressText(v6.Get()), "[::1]:" + std::to_string(port));
  }
  int pair[2];
  // A Unix socket has no IP address or port to name, so the text falls back to the descriptor
  // number.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  files::Descriptor a(pair[0]), b(pair[1]);
  EXPECT_EQ(LocalAddressText(a.Get()), "fd " + std::to_string(a.Get()));
}

}  // namespace
}  // namespace corvath::server
