/*
 * Runs child programs with their output sent to files, and speaks plain HTTP/1.1 to loopback
 * ports. Process::Start makes a temporary directory and spawns the child with stdout and stderr
 * written there; the object reads those files back on demand. Wait reaps the child and keeps its
 * status, and Running is built on it. HttpRequest composes the request text, RawExchange carries
 * the bytes over a ConnectLoopback socket, and the reply is then split into status, headers and
 * body. The waiting helpers poll against a steady-clock deadline, so changes to the system time do
 * not affect them.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvath::testsupport {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Rereads the whole file each round, so text that arrives in two writes is still found. The
// do-while looks at least once, even with a zero timeout.
bool WaitForText(const std::string& path, std::string_view needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv) {
  std::unique_ptr<Process> p(new Process());
  p->dir_ = MakeTempDir();
  std::string out = p->dir_ + "/stdout", err = p->dir_ + "/stderr";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      // Comparing up to and including '=' matches whole names: FOO=1 replaces FOO=2 but not
      // FOOBAR=2, since "FOO=" differs from "FOOBAR=".
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, because a growing vector would move the strings
  // and leave earlier pointers dangling. The same goes for argvStore below.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // By convention argv[0] is the program itself, so the caller's arguments start at index 1.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawnp(&p->pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number directly, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return p;
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the stored status answers later calls instead of a second
  // waitpid.
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9
      // = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after waitpid, so a zero timeout still polls once; Running depends
    // on this.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::Running() { return !Wait(0ms).has_value(); }

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }
bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitForText(dir_ + "/stdout", needle, timeout);
}
bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitForText(dir_ + "/stderr", needle, timeout);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick an unused port, which getsockname then reads back.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int ConnectLoopback(int port) {
  // Close-on-exec keeps programs spawned meanwhile from inheriting the socket and holding the
  // connection open after this side closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each probe is a real connection that is closed without sending anything, so the server under
// test sees one such client before the first request.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void EnsureFixedConfig() {
  const char* path = "/etc/mireval/corvath.yaml";
  if (std::filesystem::exists(path)) return;
  std::filesystem::create_directories("/etc/mireval");
  WriteFile(path,
            "log:\n  level: debug\n  log_path: /var/log/exporter.log\n  max_size: 10MB\n  max_age: 168h\n"
            "address: 127.0.0.1\nport: 8080\nmetricsPath: /metrics\n");
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/corvath-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void WriteFile(const std::string& path, std::string_view content, int mode) {
  {
    // The inner scope closes the stream, and so flushes the content, before chmod sets the mode;
    // chmod is not subject to the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string, which lets WaitForText poll for one that
// does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

// Tells a missing header from one with an empty value, which Header cannot.
bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return true;
  }
  return false;
}

std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // One deadline covers all reads, so a peer that trickles bytes cannot extend the wait: after 2
    // s of a 5 s timeout, poll gets about 3000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                         const std::string& host) {
  // Asking the server to close lets RawExchange finish at end of stream instead of waiting out its
  // timeout.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw = RawExchange(port, req, 60s);
  HttpResponse res;
  auto headEnd = raw.find("\r\n\r\n");
  // A reply without an HTTP start or a complete header block returns the default response, whose
  // status is 0.
  if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return res;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from index
  // 9 give 404.
  res.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    // For a value of only spaces the search gives npos, and erase then removes all of it.
    v.erase(0, v.find_first_not_of(' '));
    res.headers.emplace_back(line.substr(0, c), v);
  }
  std::string rest = raw.substr(headEnd + 4);
  if (IEquals(res.Header("Transfer-Encoding"), "chunked")) {
    size_t pos = 0;
    for (;;) {
      auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Chunk sizes are hexadecimal. With "4\r\nWiki\r\n0\r\n", eol is 1 and n is 4, so the data
      // starts at 3 and the next size line at 1 + 2 + 4 + 2 = 9, where 0 ends the body.
      size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      res.body += rest.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
  } else if (res.HasHeader("Content-Length")) {
    res.body = rest.substr(0, std::stoul(res.Header("Content-Length")));
  } else {
    // With neither header, the body is whatever arrived before the connection closed.
    res.body = rest;
  }
  return res;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the unused room: 65000 left of 65536 means 536 new bytes to append.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Only a stream that reached its end counts; truncated or corrupt input stops the loop with
  // another code and yields an empty string, not partial text.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace corvath::testsupport
