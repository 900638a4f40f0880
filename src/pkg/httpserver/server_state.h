#pragma once

// What the connection and listener units of HttpServer share; not part of
// the library's interface.

// Boost 1.74's asio misses this include under GCC 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/httpserver/httpserver.h"
#include "pkg/httpserver/source_shares.h"
#include "pkg/httpserver/worker_pool.h"

namespace corvath::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One request and its answer on their way through the server.
struct Exchange {
  Request req;
  Response res;
  std::stop_source stop;  // the client went away before its answer
  bool keepAlive = false;
  bool head = false;
  bool failed = false;   // the handler threw: answer 500 and close
  bool skipped = false;  // its client had gone before its turn came
};

struct HttpServer::State : std::enable_shared_from_this<State> {
  // What a connection is doing decides its deadline and whether it may be
  // closed to make room for a new one.
  enum class Phase { kIdle, kReading, kBusy, kWriting };

  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string remoteAddress;
    // With TLS: the context outlives the stream that uses it.
    std::shared_ptr<ssl::context> tlsContext;
    std::optional<ssl::stream<tcp::socket&>> tls;
    Phase phase = Phase::kIdle;
    Clock::time_point since;
    Clock::time_point deadline = Clock::time_point::max();
    bool counted = true;                 // still counts against the cap
    std::shared_ptr<Exchange> awaiting;  // request on the pool right now
  };

  // Counts a connection from its accept until its coroutine frame is gone,
  // however that happens.
  class Ticket {
   public:
    explicit Ticket(State* st) : st_(st) {
      std::lock_guard lock(st_->mu);
      ++st_->connections;
    }
    Ticket(Ticket&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      --st_->connections;
      st_->cv.notify_all();
    }

   private:
    State* st_;
  };

  State(Listeners l, Router r, ServerOptions o);

  Listeners listeners;
  Router router;
  const ServerOptions options;
  std::shared_ptr<HeapTrimmer> trimmer = std::make_shared<HeapTrimmer>();
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<WorkerPool> guardPool;  // the guard's full checks
  SourceShares guardShares;               // of guardPool's queue, per client address

  // Declared before the I/O context: frames destroyed with the context still
  // reach them.
  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool listening = false;
  bool started = false;
  std::size_t connections = 0;
  std::atomic<bool> closing{false};
  // Touched on the I/O thread only.
  std::set<Conn*> conns;
  std::size_t live = 0;  // connections whose socket is still open
  std::size_t connectionCap = 1;

  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Complete before the accept loops start; they keep references.
  std::vector<tcp::acceptor> acceptors;
  std::thread ioThread;

  void SetPhase(Conn& c, Phase phase, std::optional<std::chrono::milliseconds> timeout) {
    c.phase = phase;
    c.since = Clock::now();
    c.deadline = timeout ? c.since + *timeout : Clock::time_point::max();
  }

  // Closing the socket frees its descriptor now; the coroutine notices on
  // its next step.
  void CloseConn(Conn& c) {
    error_code ec;
    c.socket.close(ec);
    if (c.counted) {
      c.counted = false;
      --live;
    }
  }

  // Listener (listener.cpp): accepting, the connection cap, time-outs.
  void CloseListenerAndIdle(bool everything);
  bool EvictOne();
  void CloseOverdue();
  errors::Result<> OpenListeners();
  asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor);
  asio::awaitable<bool> MakeRoom(tcp::acceptor& acceptor);
  asio::awaitable<void> SweepLoop();

  // One connection's life (connection.cpp): read, dispatch, answer.
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, Ticket ticket);
  asio::awaitable<bool> Handshake(Conn& conn);
  asio::awaitable<bool> AwaitRequest(Conn& conn, beast::flat_buffer& buffer, bool first);
  asio::awaitable<std::shared_ptr<Exchange>> ReadRequest(Conn& conn, beast::flat_buffer& buffer, bool first);
  asio::awaitable<void> Refuse(Conn& conn, unsigned status, std::string_view text);
  asio::awaitable<void> RunHandler(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Exchange>& ex,
                                   bool watch);
  asio::awaitable<bool> WriteAnswer(Conn& conn, Exchange& ex);
  void Dispatch(Exchange& ex, const Router::Route* route);
  void Refused(Exchange& ex);
  bool CheckGuard(Exchange& ex);
  static void WatchForDeparture(std::shared_ptr<Conn> conn, std::shared_ptr<Exchange> ex);
  template <typename Token>
  auto OnGuardPool(std::shared_ptr<Exchange> ex, Token&& token);
  template <typename Token>
  auto OnPool(std::shared_ptr<Exchange> ex, const Router::Route* route, Token&& token);
};

}  // namespace corvath::httpserver
