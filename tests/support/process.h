#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Helpers for tests that drive real programs: start them with their output
// captured to files, signal them, wait for them, talk HTTP to them.
namespace corvath::testsupport {

using namespace std::chrono_literals;

class Process {
 public:
  // extraEnv entries are "KEY=VALUE" and replace inherited ones.
  static std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv = {});
  ~Process();  // kills the process if it still runs

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Exit status, or 128 + signal number when killed; nullopt if still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// A connected TCP socket to 127.0.0.1:port (close-on-exec), or -1.
int ConnectLoopback(int port);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

// The service refuses to start without /etc/mireval/corvath.yaml; create it
// with the defaults when it is missing (an existing one is left alone).
void EnsureFixedConfig();

std::string MakeTempDir();
void WriteFile(const std::string& path, std::string_view content, int mode = 0644);
std::string ReadFile(const std::string& path);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of the header (name compared without case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One request on a fresh connection ("Connection: close"); status 0 when the
// connection fails.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "", const std::string& host = "127.0.0.1");
inline HttpResponse HttpGet(int port, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}
// Sends raw bytes and returns everything read until the peer closes or the
// timeout passes.
std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = 5s);

std::string Gunzip(const std::string& data);

}  // namespace corvath::testsupport
