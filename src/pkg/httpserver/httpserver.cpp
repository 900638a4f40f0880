#include "pkg/httpserver/httpserver.h"

// Boost 1.74's asio misses this include under GCC 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace corvath::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const errors::Error ErrServerClosed = errors::Error::New("http: Server closed");

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Handler threads are started on demand, so a slow handler never queues
// another request behind it; the cap only guards against a request flood.
constexpr std::size_t kMaxHandlerThreads = 256;
constexpr auto kIdleThreadLifetime = std::chrono::seconds(60);

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits a request target into its decoded path and raw query. Absolute
// targets ("http://host/path") are reduced to their path.
bool SplitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && EqualFold(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      auto slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!rest.empty() && rest.front() == '?') {
        req.query = std::string(rest.substr(1));
        req.path = "/";
        return true;
      }
      break;
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  auto q = rest.find('?');
  auto path = PercentDecode(rest.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
  return true;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

// Platform error texts start with a capital letter; listener errors read
// "listen tcp 127.0.0.1:8080: bind: address already in use".
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Runs blocking jobs on threads of its own, starting another thread whenever
// every existing one is busy (up to a cap) and letting idle ones end.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  using Job = std::move_only_function<void()>;

  void Submit(Job job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < kMaxHandlerThreads) {
      try {
        std::thread([self = shared_from_this()] { self->Loop(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No thread to spare: the job waits for a busy one to finish.
      }
    }
    cv_.notify_one();
  }

  // Lets every thread end once the queue is drained.
  void Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleThreadLifetime, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_ || !woke) {
          --threads_;
          return;
        }
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

struct Exchange {
  Request req;
  Response res;
  bool failed = false;  // the handler threw: answer 500 and close
};

}  // namespace

std::string_view Request::Header(std::string_view name) const { return FindHeader(headers, name); }

void Response::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const { return FindHeader(headers, name); }

void Error(Response& res, std::string_view text, unsigned status) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(text);
  res.body.push_back('\n');
}

void Router::Handle(std::string pattern, Handler handler) {
  auto& list = !pattern.empty() && pattern.back() == '/' ? subtrees_ : routes_;
  for (auto& [p, h] : list) {
    if (p == pattern) {
      h = std::move(handler);
      return;
    }
  }
  list.emplace_back(std::move(pattern), std::move(handler));
}

void Router::ServeHTTP(const Request& req, Response& res) const {
  for (const auto& [pattern, handler] : routes_) {
    if (pattern == req.path) return handler(req, res);
  }
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : subtrees_) {
    if (req.path.starts_with(pattern) && pattern.size() >= bestLen) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best) return (*best)(req, res);
  Error(res, "404 page not found", 404);
}

struct HttpServer::State : std::enable_shared_from_this<State> {
  struct Conn {
    tcp::socket* socket;
    bool idle;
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

  State(std::string addr, Router r) : address(std::move(addr)), router(std::move(r)) {}

  std::string address;
  Router router;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();

  // Declared before the I/O context: frames destroyed with the context still
  // reach them.
  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool listening = false;
  bool started = false;
  std::size_t connections = 0;
  std::atomic<bool> closing{false};
  std::set<Conn*> conns;  // touched on the I/O thread only

  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::thread ioThread;

  void Dispatch(Exchange& ex) {
    try {
      router.ServeHTTP(ex.req, ex.res);
    } catch (...) {
      ex.res = Response{};
      Error(ex.res, "Internal Server Error", 500);
      ex.failed = true;
    }
  }

  // On the I/O thread: no new connections; idle ones (waiting for their
  // next request) close now, busy ones when their answer is written.
  void CloseListenerAndIdle(bool everything) {
    error_code ec;
    acceptor.close(ec);
    for (Conn* c : conns) {
      if (everything || c->idle) c->socket->close(ec);
    }
  }

  // Suspends the calling coroutine while the handler runs on the pool.
  template <typename Token>
  auto RunHandler(std::shared_ptr<Exchange> ex, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler, std::shared_ptr<Exchange> ex) {
          auto executor = asio::get_associated_executor(handler, ioc.get_executor());
          pool->Submit([keep = shared_from_this(), ex = std::move(ex), handler = std::move(handler),
                        executor]() mutable {
            keep->Dispatch(*ex);
            asio::post(executor, std::move(handler));
          });
        },
        token, std::move(ex));
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(tcp::socket socket, Ticket ticket);
};

namespace {

asio::awaitable<void> WriteRawError(tcp::socket& socket, unsigned status, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {2}\r\n\r\n{0} {1}",
      status, text, fmt::formatted_size("{} {}", status, text));
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

// The answer to a request that could not be read, or nothing when the
// client simply went away.
std::optional<std::pair<unsigned, std::string_view>> ReadFailureAnswer(const error_code& ec) {
  if (ec == http::error::header_limit) return std::pair{431u, std::string_view("Request Header Fields Too Large")};
  if (ec == http::error::body_limit) return std::pair{413u, std::string_view("Request Entity Too Large")};
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return std::pair{400u, std::string_view("Bad Request")};
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> HttpServer::State::AcceptLoop() {
  auto timer = asio::steady_timer(ioc);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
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
    asio::co_spawn(ioc, Serve(std::move(socket), Ticket(this)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::State::Serve(tcp::socket socket, Ticket ticket) {
  (void)ticket;
  Conn conn{&socket, true};
  conns.insert(&conn);
  struct Unlist {
    std::set<Conn*>& set;
    Conn* c;
    ~Unlist() { set.erase(c); }
  } unlist{conns, &conn};

  beast::flat_buffer buffer;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    if (closing.load()) break;
    if (buffer.size() == 0) {
      conn.idle = true;
      co_await socket.async_wait(tcp::socket::wait_read, token);
      conn.idle = false;
      if (ec || closing.load()) break;
    }
    conn.idle = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read_header(socket, buffer, parser, token);
    if (!ec && !parser.is_done()) {
      const auto& header = parser.get();
      if (EqualFold(SV(header[http::field::expect]), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()), token);
        if (ec) break;
      }
      co_await http::async_read(socket, buffer, parser, token);
    }
    if (ec) {
      if (auto answer = ReadFailureAnswer(ec)) co_await WriteRawError(socket, answer->first, answer->second);
      break;
    }

    auto& msg = parser.get();
    auto ex = std::make_shared<Exchange>();
    ex->req.method = std::string(SV(msg.method_string()));
    ex->req.target = std::string(SV(msg.target()));
    for (const auto& field : msg) ex->req.headers.emplace_back(std::string(SV(field.name_string())), std::string(SV(field.value())));
    bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    msg.body().clear();
    msg.body().shrink_to_fit();

    if (!SplitTarget(ex->req.target, ex->req)) {
      co_await WriteRawError(socket, 400, "Bad Request");
      break;
    }

    co_await RunHandler(ex, asio::use_awaitable);

    Response& r = ex->res;
    // A status that cannot go on a status line is the handler's fault.
    const unsigned status = r.status >= 100 && r.status <= 999 ? r.status : 500u;
    // These statuses carry neither a body nor its length.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    http::response<http::string_body> res;
    res.version(11);
    res.result(status);
    bool hasDate = false;
    for (auto& [name, value] : r.headers) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
        continue;
      }
      hasDate = hasDate || EqualFold(name, "Date");
      res.insert(name, value);
    }
    if (!hasDate) res.set(http::field::date, HttpDate());
    if (!bodiless) {
      if (!r.body.empty() && !HasHeader(r.headers, "Content-Type")) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      res.content_length(r.body.size());
      if (!head) res.body() = std::move(r.body);
    }
    keepAlive = keepAlive && !ex->failed && !closing.load();
    res.keep_alive(keepAlive);

    co_await http::async_write(socket, res, token);
    if (ec || !keepAlive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

HttpServer::HttpServer(std::string address, Router router)
    : state_(std::make_shared<State>(std::move(address), std::move(router))) {}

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
}

namespace {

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

errors::Result<tcp::endpoint> ResolveListenAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return errors::Fail(hp.error());
  const std::string& port = hp->port;
  unsigned long portNumber = 0;
  bool numeric = !port.empty() && port.size() <= 5 &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) portNumber = std::stoul(port);
  if (!numeric || portNumber > 65535) return errors::Fail(fmt::format("address {}: invalid port", address));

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

}  // namespace

errors::Result<> HttpServer::ListenAndServe() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.shuttingDown) return errors::Fail(ErrServerClosed);
    if (st.listening) return errors::Fail("http: Server already listening");
    st.listening = true;
  }
  auto fail = [&](std::string text) {
    error_code ignored;
    st.acceptor.close(ignored);
    std::lock_guard lock(st.mu);
    st.listening = false;
    return errors::Fail(std::move(text));
  };

  auto endpoint = ResolveListenAddress(st.address);
  if (!endpoint) return fail(fmt::format("listen tcp: {}", endpoint.error().Text()));
  const std::string where = fmt::format("listen tcp {}", st.address);
  error_code ec;
  st.acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail(fmt::format("{}: socket: {}", where, LowerFirst(ec.message())));
  st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  st.acceptor.bind(*endpoint, ec);
  if (ec) return fail(fmt::format("{}: bind: {}", where, LowerFirst(ec.message())));
  st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("{}: listen: {}", where, LowerFirst(ec.message())));

  std::unique_lock lock(st.mu);
  if (st.shuttingDown) {
    lock.unlock();
    st.acceptor.close(ec);
    return errors::Fail(ErrServerClosed);
  }
  st.started = true;
  st.work.emplace(asio::make_work_guard(st.ioc));
  asio::co_spawn(st.ioc, st.AcceptLoop(), asio::detached);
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
