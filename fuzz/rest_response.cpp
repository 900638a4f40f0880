// The engine service's answers as the REST client reads them: the input is
// sent as it is on a unix socket in reply to the client's request, then the
// service closes. Framing, chunks and the size cap are what is fuzzed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz.h"
#include "pkg/restclient/client.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

constexpr size_t kCap = 4096;

std::mutex mu;
std::string answer;  // what the service sends to the next requests
std::string socketPath;

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads the request head, sends the answer of the moment, closes.
void Serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string bytes;
  {
    std::lock_guard lock(mu);
    bytes = answer;
  }
  SendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The service lives for the whole run and is never torn down.
void StartService() {
  socketPath = "/tmp/corvath-fuzz-rest-" + std::to_string(::getpid()) + ".sock";
  ::unlink(socketPath.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    fuzz::Fail("no unix socket for the service", std::strerror(errno));
  }
  std::thread([fd] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) Serve(conn);
    }
  }).detach();
}

restclient::Client& Client() {
  static auto* client = new restclient::Client(
      socketPath, restclient::Options{.timeout = std::chrono::seconds(20), .maxAnswer = kCap, .maxConnections = 1});
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartService();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  {
    std::lock_guard lock(mu);
    answer.assign(input);
  }
  auto body = Client().Get("/v4.0.0/libpod/info");
  if (!body) {
    Check(!body.error().Text().empty(), "a failure says why", input);
    // A deadline here means the client waited on a service that had closed.
    Check(!errors::Is(body.error(), restclient::ErrDeadline()), "a closed answer never waits for the deadline",
          input);
    return 0;
  }
  Check(body->size() <= kCap, "no body beyond the cap", input);
  Check(input.starts_with("HTTP/1.1 2") || input.starts_with("HTTP/1.0 2"), "only a 2xx answer is a body", input);
  return 0;
}
