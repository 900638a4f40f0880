// One client connection to the HTTP server: the input is sent as it is over
// loopback, the client then stops sending and reads until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz.h"
#include "pkg/httpserver/httpserver.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

std::atomic<int> handled{0};
int port = 0;

// Each connection comes from another loopback address: the client, which
// half-closes first, waits in TIME_WAIT for a minute after each connection,
// and at hundreds of connections a second one address runs out of ports.
in_addr_t NextSource() {
  static uint32_t n = 0;
  n = n % 0xFFFF + 1;
  return htonl(INADDR_LOOPBACK + (n << 8));
}

// libFuzzer's timer signal can interrupt connect(); the connection then goes
// on by itself, so wait for it rather than count it as refused.
bool ConnectedAfterSignal(int fd) {
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, 60000) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  errno = error;
  return error == 0;
}

int Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Marked reusable, so that the ports waiting in TIME_WAIT do not keep
  // other programs on this machine from listening on them.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = NextSource();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || ConnectedAfterSignal(fd))) {
    return fd;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fuzz::Fail("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The server lives for the whole run; it is never torn down, so that no
// exit-time destruction races its threads.
void StartServer() {
  httpserver::Router router;
  router.Handle("/", [](const httpserver::Request& req, httpserver::Response& res) {
    Check(req.path.starts_with('/'), "a handler sees an absolute path", req.path);
    Check(!req.method.empty(), "a handler sees a method", req.target);
    handled.fetch_add(1);
    res.status = 204;
  });
  port = FreePort();
  auto* server = new httpserver::HttpServer("127.0.0.1:" + std::to_string(port), std::move(router));
  std::thread([server] { (void)server->ListenAndServe(); }).detach();
  for (int i = 0; i < 500; ++i) {
    if (int fd = Connect(); fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fuzz::Fail("the server does not listen");
}

// Everything the server sends until it closes; false when the connection
// was reset (the answer may then be cut short).
bool ReadAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Generous: the machine may be busy, but a server that neither answers
    // nor closes after the client has finished is hung.
    const int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) fuzz::Fail("the server neither answers nor closes", out);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Answers {
  int noContent = 0;  // the handler's answers
  int errors = 0;     // refusals; each ends the connection
};

// Splits the stream into responses: a status line, headers and the body its
// Content-Length gives. Anything else is a malformed answer.
Answers ReadAnswers(std::string_view stream) {
  Answers got;
  while (!stream.empty()) {
    Check(got.errors == 0, "nothing follows a refusal", stream);
    size_t end = stream.find("\r\n\r\n");
    Check(end != std::string_view::npos, "a response has a complete header", stream);
    std::string_view head = stream.substr(0, end + 4);
    stream.remove_prefix(end + 4);
    Check(head.size() > 13 && head.starts_with("HTTP/1.1 ") && head[12] == ' ', "a status line", head);
    unsigned status = 0;
    auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    Check(ec == std::errc() && p == head.data() + 12 && status >= 100, "a three-digit status", head);
    if (status == 100) continue;
    if (status == 204) {
      Check(head.find("Content-Length") == std::string_view::npos, "no length on 204", head);
      ++got.noContent;
      continue;
    }
    Check(status >= 400 && status < 500, "a request is answered by the handler or refused", head);
    ++got.errors;
    size_t at = head.find("\r\nContent-Length: ");
    Check(at != std::string_view::npos, "a refusal has a length", head);
    size_t length = 0;
    const char* digits = head.data() + at + 18;
    std::from_chars(digits, head.data() + head.size(), length);
    Check(stream.size() >= length, "the body is as long as its length", head);
    stream.remove_prefix(length);
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = Connect();
  Check(fd >= 0, "the server accepts a connection", std::strerror(errno));
  const int before = handled.load();
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early after a refusal
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  const bool whole = ReadAll(fd, answer);
  // Closing a finished connection without TIME_WAIT keeps the port range free
  // over millions of runs.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  if (!whole) return 0;
  const Answers got = ReadAnswers(answer);
  Check(got.noContent == handled.load() - before, "every handled request is answered once", answer);
  return 0;
}
