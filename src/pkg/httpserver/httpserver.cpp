#include "pkg/httpserver/httpserver.h"

#include <sys/resource.h>
#include <sys/socket.h>

// Boost 1.74's asio misses this include under GCC 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/httpserver/worker_pool.h"

namespace corvath::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const errors::Error ErrServerClosed = errors::Error::New("http: Server closed");

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Unparsed bytes held per connection: a chunk-size line, extension or
// trailer section that never ends fills this and no more.
constexpr std::size_t kReadBufferLimit = kHeaderLimit;
// Answers at least this large leave enough freed memory behind to give back.
constexpr std::size_t kLargeAnswer = 1024 * 1024;
// Idle pool threads end soon: what a scrape leaves per thread (parser
// buffers sized by the largest answer) goes with them. Starting a thread
// again costs far less than one engine command.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(5);
// After refusing a request, how long and how much of the rest is read.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
// What Go servers answer to plain HTTP on a TLS port; clients show it.
constexpr std::string_view kPlainHttpToTls =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// The first byte of a TLS alert record, such as the close_notify of a client
// that leaves.
constexpr char kTlsAlertRecord = 0x15;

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

// Request bodies are read to keep the connection in step, never kept.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

struct Exchange {
  Request req;
  Response res;
  std::stop_source stop;  // the client went away before its answer
  bool keepAlive = false;
  bool head = false;
  bool failed = false;   // the handler threw: answer 500 and close
  bool skipped = false;  // its client had gone before its turn came
  bool guardPending = false;  // the guard's full check runs before the handler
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

void Router::Handle(std::string pattern, Handler handler) { Add(Route{std::move(pattern), std::move(handler), false}); }

void Router::HandleQuick(std::string pattern, Handler handler) {
  Add(Route{std::move(pattern), std::move(handler), true});
}

void Router::Add(Route route) {
  auto& list = !route.pattern.empty() && route.pattern.back() == '/' ? subtrees_ : routes_;
  for (auto& existing : list) {
    if (existing.pattern == route.pattern) {
      existing = std::move(route);
      return;
    }
  }
  list.push_back(std::move(route));
}

const Router::Route* Router::Find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.pattern == path) return &route;
  }
  const Route* best = nullptr;
  for (const auto& route : subtrees_) {
    if (path.starts_with(route.pattern) && (!best || route.pattern.size() >= best->pattern.size())) best = &route;
  }
  return best;
}

void Router::ServeHTTP(const Request& req, Response& res) const {
  if (const Route* route = Find(req.path)) return route->handler(req, res);
  Error(res, "404 page not found", 404);
}

struct HttpServer::State : std::enable_shared_from_this<State> {
  // What a connection is doing decides its deadline and whether it may be
  // closed to make room for a new one.
  enum class Phase { kIdle, kReading, kBusy, kWriting };

  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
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

  State(std::string addr, Router r, ServerOptions o)
      : address(std::move(addr)),
        router(std::move(r)),
        options(o),
        pool(std::make_shared<WorkerPool>(options.maxBlockingHandlers, kIdleThreadLifetime,
                                          [t = trimmer] { t->Request(); })) {}

  std::string address;
  Router router;
  const ServerOptions options;
  std::shared_ptr<HeapTrimmer> trimmer = std::make_shared<HeapTrimmer>();
  std::shared_ptr<WorkerPool> pool;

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
  tcp::acceptor acceptor{ioc};
  std::thread ioThread;

  void Dispatch(Exchange& ex, const Router::Route* route) {
    try {
      if (ex.guardPending && !options.guard.check(ex.req)) {
        options.guard.refuse(ex.res);
      } else if (route) {
        route->handler(ex.req, ex.res);
      } else {
        Error(ex.res, "404 page not found", 404);
      }
    } catch (...) {
      ex.res = Response{};
      Error(ex.res, "Internal Server Error", 500);
      ex.failed = true;
    }
  }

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

  // On the I/O thread: no new connections; idle ones (waiting for their
  // next request) close now, busy ones when their answer is written.
  void CloseListenerAndIdle(bool everything) {
    error_code ec;
    acceptor.close(ec);
    for (Conn* c : conns) {
      if (everything || c->phase == Phase::kIdle) c->socket.close(ec);
    }
  }

  // Makes room for a new connection: the one that has waited longest for
  // its next request, else the one whose request has been arriving longest.
  bool EvictOne() {
    Conn* victim = nullptr;
    for (Conn* c : conns) {
      if (!c->counted || (c->phase != Phase::kIdle && c->phase != Phase::kReading)) continue;
      auto rank = [](const Conn* x) { return std::pair{x->phase != Phase::kIdle, x->since}; };
      if (!victim || rank(c) < rank(victim)) victim = c;
    }
    if (victim) CloseConn(*victim);
    return victim != nullptr;
  }

  void CloseOverdue() {
    const auto now = Clock::now();
    for (Conn* c : conns) {
      if (c->counted && now >= c->deadline) CloseConn(*c);
    }
  }

  // Stops the request's work when its client goes away while it waits for
  // or runs on the pool. Bytes of a pipelined request mean the client is
  // still there; nothing more is watched then.
  static void WatchForDeparture(std::shared_ptr<Conn> conn, std::shared_ptr<Exchange> ex) {
    conn->socket.async_wait(tcp::socket::wait_read, [conn, ex](error_code ec) mutable {
      if (ec || conn->awaiting != ex) return;
      char byte;
      ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // Under TLS a leaving client sends its close_notify alert first.
      if (n > 0 && !(conn->tls && byte == kTlsAlertRecord)) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        WatchForDeparture(std::move(conn), std::move(ex));
        return;
      }
      ex->stop.request_stop();
    });
  }

  // Suspends the calling coroutine while the handler waits for and runs on
  // the pool. A request whose client has left by its turn never starts.
  template <typename Token>
  auto OnPool(std::shared_ptr<Exchange> ex, const Router::Route* route, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, route](auto handler, std::shared_ptr<Exchange> ex) {
          auto executor = asio::get_associated_executor(handler, ioc.get_executor());
          pool->Submit([keep = shared_from_this(), ex = std::move(ex), route, handler = std::move(handler),
                        executor]() mutable {
            if (ex->stop.stop_requested()) {
              ex->skipped = true;
            } else {
              keep->Dispatch(*ex, route);
            }
            asio::post(executor, std::move(handler));
          });
        },
        token, std::move(ex));
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<bool> MakeRoom();
  asio::awaitable<void> SweepLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, Ticket ticket);
  asio::awaitable<bool> Handshake(Conn& conn);
  asio::awaitable<bool> AwaitRequest(Conn& conn, beast::flat_buffer& buffer, bool first);
  asio::awaitable<std::shared_ptr<Exchange>> ReadRequest(Conn& conn, beast::flat_buffer& buffer, bool first);
  asio::awaitable<void> Refuse(Conn& conn, unsigned status, std::string_view text);
  asio::awaitable<void> RunHandler(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Exchange>& ex,
                                   bool watch);
  asio::awaitable<bool> WriteAnswer(Conn& conn, Exchange& ex);
};

namespace {

// Runs op on the connection's byte stream: TLS when the server speaks it.
template <typename Conn, typename Op>
auto OnStream(Conn& conn, Op&& op) {
  return conn.tls ? op(*conn.tls) : op(conn.socket);
}

template <typename Stream>
asio::awaitable<void> WriteRawError(Stream& socket, unsigned status, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {2}\r\n\r\n{0} {1}",
      status, text, fmt::formatted_size("{} {}", status, text));
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

// The answer to a request that could not be read, or nothing when the
// client simply went away or took too long.
std::optional<std::pair<unsigned, std::string_view>> ReadFailureAnswer(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return std::pair{431u, std::string_view("Request Header Fields Too Large")};
  }
  if (ec == http::error::body_limit) return std::pair{413u, std::string_view("Request Entity Too Large")};
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return std::pair{400u, std::string_view("Bad Request")};
  }
  return std::nullopt;
}

// Chunk-size lines and their extensions share what the header left of its
// limit, so a body cannot carry unbounded framing.
class ChunkFramingBudget {
 public:
  explicit ChunkFramingBudget(std::size_t left) : left_(left) {}
  void operator()(std::uint64_t size, beast::string_view extensions, error_code& ec) {
    std::size_t digits = 1;
    for (auto s = size; s >= 16; s /= 16) ++digits;
    const std::size_t cost = digits + extensions.size() + 2;
    if (cost > left_) {
      ec = http::error::header_limit;
      return;
    }
    left_ -= cost;
  }

 private:
  std::size_t left_;
};

std::shared_ptr<Exchange> MakeExchange(const http::request<DiscardBody>& msg) {
  auto ex = std::make_shared<Exchange>();
  ex->req.method = std::string(SV(msg.method_string()));
  ex->req.target = std::string(SV(msg.target()));
  for (const auto& field : msg) {
    ex->req.headers.emplace_back(std::string(SV(field.name_string())), std::string(SV(field.value())));
  }
  ex->req.stop = ex->stop.get_token();
  ex->keepAlive = msg.keep_alive();
  ex->head = msg.method() == http::verb::head;
  return ex;
}

http::response<http::string_body> BuildResponse(Exchange& ex,
                                                const std::vector<std::pair<std::string, std::string>>& extra) {
  Response& r = ex.res;
  for (const auto& [name, value] : extra) {
    if (!HasHeader(r.headers, name)) r.headers.emplace_back(name, value);
  }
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
    if (!ex.head) res.body() = std::move(r.body);
  }
  return res;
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

}  // namespace

asio::awaitable<void> HttpServer::State::AcceptLoop() {
  auto timer = asio::steady_timer(ioc);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    error_code ec;
    if (live >= connectionCap) {
      if (!co_await MakeRoom()) co_return;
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
    if (options.tlsContext) {
      conn->tlsContext = options.tlsContext();
      conn->tls.emplace(conn->socket, *conn->tlsContext);
    }
    asio::co_spawn(ioc, Serve(std::move(conn), Ticket(this)), asio::detached);
  }
}

// At the cap, once a new client waits: closes a connection that has no
// request in progress, or waits for one to end. False when serving ends.
asio::awaitable<bool> HttpServer::State::MakeRoom() {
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

asio::awaitable<void> HttpServer::State::Serve(std::shared_ptr<Conn> conn, Ticket ticket) {
  (void)ticket;
  conns.insert(conn.get());
  struct Unlist {
    State& st;
    Conn& c;
    ~Unlist() {
      st.conns.erase(&c);
      st.CloseConn(c);
    }
  } unlist{*this, *conn};

  beast::flat_buffer buffer(kReadBufferLimit);
  if (conn->tls && !co_await Handshake(*conn)) co_return;
  for (bool first = true; !closing.load(); first = false) {
    if (!co_await AwaitRequest(*conn, buffer, first)) break;
    std::shared_ptr<Exchange> ex = co_await ReadRequest(*conn, buffer, first);
    if (!ex) break;
    co_await RunHandler(conn, ex, buffer.size() == 0);
    if (ex->skipped) break;
    // A client that only closed its sending side still reads the answer;
    // for one that has gone, the write fails and costs nothing.
    if (!co_await WriteAnswer(*conn, *ex)) break;
  }
  error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Under TLS the handshake shares the time a request gets to arrive. Plain
// HTTP sent to the TLS port gets Go's plain-text 400; anything else that is
// not TLS is just closed.
asio::awaitable<bool> HttpServer::State::Handshake(Conn& conn) {
  SetPhase(conn, Phase::kReading, options.requestTimeout);
  error_code ec;
  co_await conn.tls->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return true;
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
    co_await asio::async_write(conn.socket, asio::buffer(kPlainHttpToTls.data(), kPlainHttpToTls.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return false;
}

asio::awaitable<bool> HttpServer::State::AwaitRequest(Conn& conn, beast::flat_buffer& buffer, bool first) {
  if (buffer.size() > 0) co_return true;
  // A new connection gets as long for its request as a request gets to
  // arrive; a kept-alive one waits for the next scrape.
  SetPhase(conn, Phase::kIdle, first ? options.requestTimeout : options.idleTimeout);
  error_code ec;
  if (conn.tls) {
    // Decrypted bytes may already wait inside the TLS stream, where the
    // socket cannot show them: read instead of waiting on the socket.
    std::size_t n = co_await conn.tls->async_read_some(buffer.prepare(buffer.max_size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
  } else {
    co_await conn.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && !closing.load();
}

asio::awaitable<std::shared_ptr<Exchange>> HttpServer::State::ReadRequest(Conn& conn, beast::flat_buffer& buffer,
                                                                          bool first) {
  if (first) {
    // The time-out has run since the connection was accepted.
    conn.phase = Phase::kReading;
  } else {
    SetPhase(conn, Phase::kReading, options.requestTimeout);
  }
  http::request_parser<DiscardBody> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::size_t headerBytes =
      co_await OnStream(conn, [&](auto& stream) { return http::async_read_header(stream, buffer, parser, token); });
  ChunkFramingBudget framing(headerBytes < kHeaderLimit ? kHeaderLimit - headerBytes : 0);
  if (!ec && !parser.is_done()) {
    parser.on_chunk_header(framing);
    if (EqualFold(SV(parser.get()[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await OnStream(conn, [&](auto& stream) {
        return asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), token);
      });
      if (ec) co_return nullptr;
    }
    co_await OnStream(conn, [&](auto& stream) { return http::async_read(stream, buffer, parser, token); });
  }
  if (ec) {
    if (auto answer = ReadFailureAnswer(ec)) co_await Refuse(conn, answer->first, answer->second);
    co_return nullptr;
  }
  auto ex = MakeExchange(parser.get());
  if (!SplitTarget(ex->req.target, ex->req)) {
    co_await Refuse(conn, 400, "Bad Request");
    co_return nullptr;
  }
  co_return ex;
}

asio::awaitable<void> HttpServer::State::Refuse(Conn& conn, unsigned status, std::string_view text) {
  if (conn.tls) {
    co_await WriteRawError(*conn.tls, status, text);
  } else {
    co_await WriteRawError(conn.socket, status, text);
  }
  // Closing with unread bytes would reset the connection and could destroy
  // the answer before the client reads it: read on a little first.
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  SetPhase(conn, Phase::kIdle, kLingerTime);  // first to go at a shutdown or at the cap
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; !ec && drained < kLingerBytes;) {
    drained += co_await conn.socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> HttpServer::State::RunHandler(const std::shared_ptr<Conn>& conn,
                                                    const std::shared_ptr<Exchange>& ex, bool watch) {
  SetPhase(*conn, Phase::kBusy, std::nullopt);
  const Router::Route* route = router.Find(ex->req.path);
  if (options.guard.check) {
    std::optional<bool> verdict = options.guard.quick ? options.guard.quick(ex->req) : std::nullopt;
    if (verdict == false) {
      options.guard.refuse(ex->res);
      co_return;
    }
    ex->guardPending = !verdict;
  }
  if (!ex->guardPending && (!route || route->quick)) {
    Dispatch(*ex, route);
    co_return;
  }
  conn->awaiting = ex;
  if (watch) WatchForDeparture(conn, ex);
  co_await OnPool(ex, route, asio::use_awaitable);
  conn->awaiting.reset();
  error_code ec;
  conn->socket.cancel(ec);  // ends the watch
}

asio::awaitable<bool> HttpServer::State::WriteAnswer(Conn& conn, Exchange& ex) {
  SetPhase(conn, Phase::kWriting, options.writeTimeout);
  const bool large = ex.res.body.size() >= kLargeAnswer;
  bool keepAlive = ex.keepAlive && !ex.failed && !ex.stop.stop_requested() && !closing.load();
  error_code ec;
  {
    http::response<http::string_body> res = BuildResponse(ex, options.extraHeaders);
    res.keep_alive(keepAlive);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await OnStream(conn, [&](auto& stream) { return http::async_write(stream, res, token); });
  }
  if (large) {
    ex.res = Response{};
    trimmer->Request();
  }
  co_return !ec && keepAlive;
}

HttpServer::HttpServer(std::string address, Router router, ServerOptions options)
    : state_(std::make_shared<State>(std::move(address), std::move(router), options)) {}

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
  st.connectionCap = ConnectionCap(st.options);
  st.work.emplace(asio::make_work_guard(st.ioc));
  asio::co_spawn(st.ioc, st.AcceptLoop(), asio::detached);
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
