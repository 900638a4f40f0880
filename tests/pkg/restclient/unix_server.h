#pragma once

// A tiny HTTP server on a unix socket for the client's tests: it reads each
// request's head, asks a handler what to do and does exactly that, so tests
// can serve captured answers byte for byte, hang, or drop the connection.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvath::testsupport {

struct Reply {
  std::string bytes;   // written as they are
  bool hang = false;   // then never answer again on this connection
  bool close = false;  // then close the connection
  bool endless = false;  // then send 1 MiB chunks until the peer goes
};

class UnixServer {
 public:
  using Handler = std::function<Reply(const std::string& target)>;

  UnixServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~UnixServer() { Stop(); }

  // Closes the listener and every connection; the socket file stays, so a
  // connection attempt afterwards is refused.
  void Stop() {
    if (stopped_.exchange(true)) return;
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  int Accepted() const { return accepted_.load(); }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void AcceptLoop() {
    while (!stopped_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Whole request heads (GET has no body), one after another.
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    bool hung = false;
    while (true) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos || hung) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (!hung) in.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      Reply r = handler_(target);
      if (!WriteAll(fd, r.bytes) || r.close) break;
      if (r.endless) {
        const std::string chunk = "100000\r\n" + std::string(std::size_t{1} << 20, 'x') + "\r\n";
        while (!stopped_ && WriteAll(fd, chunk)) {
        }
        break;
      }
      hung = r.hang;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  static bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string path_;
  Handler handler_;
  int listener_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// An answer with a Content-Length.
inline std::string Answer(int status, const std::string& reason, const std::string& body,
                          const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same body in chunks of at most `chunk` bytes.
inline std::string ChunkedAnswer(const std::string& body, size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string piece = body.substr(at, chunk);
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace corvath::testsupport
