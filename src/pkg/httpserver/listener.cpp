#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "pkg/httpserver/server_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace corvath::httpserver {

const errors::Error ErrServerClosed = errors::Error::New("http: Server closed");

namespace {

// Idle pool threads end soon: what a scrape leaves per thread (parser
// buffers sized by the largest answer) goes with them. Starting a thread
// again costs far less than one engine command.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(5);

// Platform error texts start with a capital letter; listener errors read
// "listen tcp 127.0.0.1:8080: bind: address already in use".
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The room for connections the descriptor limit leaves beside what the
// rest of the process needs.
std::size_t ConnectionCap(const ServerOptions& options) {
  std::size_t cap = std::max<std::size_t>(options.maxConnections, 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t room = soft > 2 * options.reservedDescriptors ? soft - options.reservedDescriptors : soft / 2;
    cap = std::min(cap, std::max<std::size_t>(room, 1));
  }
  return cap;
}

std::chrono::milliseconds SweepPeriod(const ServerOptions& o) {
  auto shortest = std::min({o.requestTimeout, o.idleTimeout, o.writeTimeout});
  return std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

struct HostPort {
  std::string host;
  std::string port;
};

errors::Result<HostPort> SplitHostPort(const std::string& address) {
  auto missing = [&] { return errors::Fail(fmt::format("address {}: missing port in address", address)); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return errors::Fail(fmt::format("address {}: missing ']' in address", address));
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missing();
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

errors::Result<unsigned short> PortOf(const std::string& address, const std::string& port) {
  unsigned long portNumber = 0;
  bool numeric = !port.empty() && port.size() <= 5 &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) portNumber = std::stoul(port);
  if (!numeric || portNumber > 65535) return errors::Fail(fmt::format("address {}: invalid port", address));
  return static_cast<unsigned short>(portNumber);
}

errors::Result<tcp::endpoint> ResolveListenAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return errors::Fail(hp.error());
  const std::string& port = hp->port;
  auto number = PortOf(address, port);
  if (!number) return errors::Fail(number.error());
  const unsigned short portNumber = *number;

  if (hp->host.empty()) return tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(portNumber));

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp->host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    std::string why = (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || !ec)
                          ? "no such host"
                          : LowerFirst(ec.message());
    return errors::Fail(fmt::format("lookup {}: {}", hp->host, why));
  }
  // Like the Go listener, prefer an IPv4 address when the name has both.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

// Opens, binds and listens; errors name the address.
errors::Result<> Listen(tcp::acceptor& acceptor, const std::string& address) {
  auto endpoint = ResolveListenAddress(address);
  if (!endpoint) return errors::Fail(fmt::format("listen tcp: {}", endpoint.error().Text()));
  const std::string where = fmt::format("listen tcp {}", address);
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return errors::Fail(fmt::format("{}: socket: {}", where, LowerFirst(ec.message())));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return errors::Fail(fmt::format("{}: bind: {}", where, LowerFirst(ec.message())));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(fmt::format("{}: listen: {}", where, LowerFirst(ec.message())));
  return {};
}

// Takes over a socket that already listens (socket activation). Anything
// else handed over is refused rather than half served.
errors::Result<> Adopt(tcp::acceptor& acceptor, files::Descriptor& socket) {
  const int fd = socket.Get();
  const std::string where = fmt::format("listen fd {}", fd);
  sockaddr_storage local{};
  socklen_t localSize = sizeof local;
  int type = 0, listening = 0;
  socklen_t typeSize = sizeof type, listeningSize = sizeof listening;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) != 0) {
    return errors::Fail(fmt::format("{}: {}", where, errors::ErrnoText(errno)));
  }
  if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || type != SOCK_STREAM || listening == 0) {
    return errors::Fail(fmt::format("{}: not a listening TCP socket", where));
  }
  error_code ec;
  acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return errors::Fail(fmt::format("{}: {}", where, LowerFirst(ec.message())));
  (void)socket.Release();
  return {};
}

}  // namespace

errors::Result<> CheckListenAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return errors::Fail(hp.error());
  if (auto port = PortOf(address, hp->port); !port) return errors::Fail(port.error());
  return {};
}

// In order, up to the first failure; ListenAndServe then closes those
// already open, so that it listens on every address or on none.
errors::Result<> HttpServer::State::OpenListeners() {
  const std::size_t count = listeners.sockets.empty() ? listeners.addresses.size() : listeners.sockets.size();
  if (count == 0) return errors::Fail("listen tcp: no address to listen on");
  acceptors.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tcp::acceptor& acceptor = acceptors.emplace_back(ioc);
    auto opened = listeners.sockets.empty() ? Listen(acceptor, listeners.addresses[i])
                                            : Adopt(acceptor, listeners.sockets[i]);
    if (!opened) return opened;
  }
  return {};
}

HttpServer::State::State(Listeners l, Router r, ServerOptions o)
    : listeners(std::move(l)),
      router(std::move(r)),
      options(o),
      pool(std::make_shared<WorkerPool>(options.maxBlockingHandlers, kIdleThreadLifetime,
                                        [t = trimmer] { t->Request(); }, options.blockingHandlerNice)),
      guardPool(std::make_shared<WorkerPool>(options.maxGuardChecks, kIdleThreadLifetime, nullptr, options.guardNice)),
      guardShares(options.maxGuardChecksPerSource) {}

// On the I/O thread: no new connections; idle ones (waiting for their
// next request) close now, busy ones when their answer is written.
void HttpServer::State::CloseListenerAndIdle(bool everything) {
  error_code ec;
  for (auto& acceptor : acceptors) acceptor.close(ec);
  for (Conn* c : conns) {
    if (everything || c->phase == Phase::kIdle) c->socket.close(ec);
  }
}

// Makes room for a new connection: the one that has waited longest for
// its next request, else the one whose request has been arriving longest.
bool HttpServer::State::EvictOne() {
  Conn* victim = nullptr;
  for (Conn* c : conns) {
    if (!c->counted || (c->phase != Phase::kIdle && c->phase != Phase::kReading)) continue;
    auto rank = [](const Conn* x) { return std::pair{x->phase != Phase::kIdle, x->since}; };
    if (!victim || rank(c) < rank(victim)) victim = c;
  }
  if (victim) CloseConn(*victim);
  return victim != nullptr;
}

void HttpServer::State::CloseOverdue() {
  const auto now = Clock::now();
  for (Conn* c : conns) {
    if (c->counted && now >= c->deadline) CloseConn(*c);
  }
}

asio::awaitable<void> HttpServer::State::AcceptLoop(tcp::acceptor& acceptor) {
  auto timer = asio::steady_timer(ioc);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    if (live >= connectionCap) {
      if (!co_await MakeRoom(acceptor)) co_return;
    }
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (closing.load() || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little and try again.
      backoff = std::min<std::chrono::milliseconds>(backoff.count() ? backoff * 2 : std::chrono::milliseconds(5),
                                                    std::chrono::seconds(1));
      timer.expires_after(backoff);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    ++live;
    auto conn = std::make_shared<Conn>(std::move(socket));
    if (auto peer = conn->socket.remote_endpoint(ec); !ec) conn->remoteAddress = peer.address().to_string();
    if (options.tlsContext) {
      conn->tlsContext = options.tlsContext();
      conn->tls.emplace(conn->socket, *conn->tlsContext);
    }
    asio::co_spawn(ioc, Serve(std::move(conn), Ticket(this)), asio::detached);
  }
}

// At the cap, once a new client waits: closes a connection that has no
// request in progress, or waits for one to end. False when serving ends.
asio::awaitable<bool> HttpServer::State::MakeRoom(tcp::acceptor& acceptor) {
  error_code ec;
  co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  auto timer = asio::steady_timer(ioc);
  while (!closing.load() && acceptor.is_open() && live >= connectionCap && !EvictOne()) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !closing.load() && acceptor.is_open();
}

asio::awaitable<void> HttpServer::State::SweepLoop() {
  auto timer = asio::steady_timer(ioc);
  const auto period = SweepPeriod(options);
  for (;;) {
    timer.expires_after(period);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    CloseOverdue();
  }
}

HttpServer::HttpServer(std::string address, Router router, ServerOptions options)
    : HttpServer(Listeners{{std::move(address)}, {}}, std::move(router), std::move(options)) {}

HttpServer::HttpServer(Listeners listeners, Router router, ServerOptions options)
    : state_(std::make_shared<State>(std::move(listeners), std::move(router), std::move(options))) {}

HttpServer::~HttpServer() {
  State& st = *state_;
  bool started;
  {
    std::lock_guard lock(st.mu);
    st.shuttingDown = true;
    st.closing.store(true);
    started = st.started;
    st.cv.notify_all();
  }
  if (started) {
    // Connections still waiting for a handler would keep the I/O thread busy,
    // so it is stopped outright; their frames go with the I/O context, which
    // handlers still running keep alive until they return.
    asio::post(st.ioc, [s = &st] {
      s->CloseListenerAndIdle(true);
      s->ioc.stop();
    });
    st.work.reset();
    if (st.ioThread.joinable()) st.ioThread.join();
  }
  st.pool->Stop();
  st.guardPool->Stop();
}

errors::Result<> HttpServer::ListenAndServe() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.shuttingDown) return errors::Fail(ErrServerClosed);
    if (st.listening) return errors::Fail("http: Server already listening");
    st.listening = true;
  }
  auto closeAll = [&] {
    error_code ignored;
    for (auto& acceptor : st.acceptors) acceptor.close(ignored);
  };
  if (auto opened = st.OpenListeners(); !opened) {
    closeAll();
    st.acceptors.clear();
    std::lock_guard lock(st.mu);
    st.listening = false;
    return opened;
  }

  std::unique_lock lock(st.mu);
  if (st.shuttingDown) {
    lock.unlock();
    closeAll();
    return errors::Fail(ErrServerClosed);
  }
  st.started = true;
  st.connectionCap = ConnectionCap(st.options);
  st.work.emplace(asio::make_work_guard(st.ioc));
  for (auto& acceptor : st.acceptors) asio::co_spawn(st.ioc, st.AcceptLoop(acceptor), asio::detached);
  asio::co_spawn(st.ioc, st.SweepLoop(), asio::detached);
  st.ioThread = std::thread([s = &st] {
    for (;;) {
      try {
        s->ioc.run();
        return;
      } catch (...) {
        // A coroutine let an exception escape; its connection is gone,
        // the others keep being served.
      }
    }
  });
  st.cv.wait(lock, [&] { return st.shuttingDown; });
  return errors::Fail(ErrServerClosed);
}

errors::Result<> HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  st.shuttingDown = true;
  st.closing.store(true);
  st.cv.notify_all();
  if (st.started) asio::post(st.ioc, [s = &st] { s->CloseListenerAndIdle(false); });
  if (!st.cv.wait_until(lock, deadline, [&] { return st.connections == 0; })) {
    return errors::Fail("context deadline exceeded");
  }
  return {};
}

}  // namespace corvath::httpserver
