#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "pkg/httpserver/server_state.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/httpserver/fields.h"
#include "pkg/httpserver/target.h"

namespace corvath::httpserver {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Unparsed bytes held per connection: a chunk-size line, extension or
// trailer section that never ends fills this and no more.
constexpr std::size_t kReadBufferLimit = kHeaderLimit;
// Answers at least this large leave enough freed memory behind to give back.
constexpr std::size_t kLargeAnswer = 1024 * 1024;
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

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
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

}  // namespace

void HttpServer::State::Dispatch(Exchange& ex, const Router::Route* route) {
  try {
    if (route) {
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

void HttpServer::State::Refused(Exchange& ex) {
  options.guard.refuse(ex.res);
  if (options.guard.onRefused) options.guard.onRefused(ex.req);
}

// The guard's full check; false when the answer is already made.
bool HttpServer::State::CheckGuard(Exchange& ex) {
  try {
    if (options.guard.check(ex.req)) return true;
    Refused(ex);
  } catch (...) {
    ex.res = Response{};
    Error(ex.res, "Internal Server Error", 500);
    ex.failed = true;
  }
  return false;
}

// Stops the request's work when its client goes away while it waits for
// or runs on the pool. Bytes of a pipelined request mean the client is
// still there; nothing more is watched then.
void HttpServer::State::WatchForDeparture(std::shared_ptr<Conn> conn, std::shared_ptr<Exchange> ex) {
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

// Suspends the calling coroutine while the guard's full check waits for
// and runs on its own pool; completes with true when the request is to be
// served. A full queue, or a client address that holds its share of it,
// answers 429 at once, and a request whose client has left by its turn is
// not checked.
template <typename Token>
auto HttpServer::State::OnGuardPool(std::shared_ptr<Exchange> ex, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [this](auto handler, std::shared_ptr<Exchange> ex) {
        auto executor = asio::get_associated_executor(handler, ioc.get_executor());
        // Shared, so that the handler survives a job the full queue drops.
        auto done = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto finish = [done, executor](bool serve) {
          asio::post(executor, [done, serve]() mutable { std::move(**done)(serve); });
        };
        // Held until the check has run or the job is dropped.
        auto share = guardShares.Take(ex->req.remoteAddress);
        const bool queued = share && guardPool->TrySubmit(
            [keep = shared_from_this(), ex, finish, share = std::move(share)]() mutable {
              bool serve = false;
              if (ex->stop.stop_requested()) {
                ex->skipped = true;
              } else {
                serve = keep->CheckGuard(*ex);
              }
              share.reset();  // before the answer, which the client may follow at once
              finish(serve);
            },
            options.maxWaitingGuardChecks);
        if (!queued) {
          Error(ex->res, "Too Many Requests", 429);
          finish(false);
        }
      },
      token, std::move(ex));
}

// Suspends the calling coroutine while the handler waits for and runs on
// the pool. A request whose client has left by its turn never starts.
template <typename Token>
auto HttpServer::State::OnPool(std::shared_ptr<Exchange> ex, const Router::Route* route, Token&& token) {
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
  ex->req.remoteAddress = conn.remoteAddress;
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
  const bool quickRoute = !route || route->quick;
  // Empty: only the full check can decide.
  std::optional<bool> verdict = true;
  if (options.guard.check) {
    verdict = options.guard.quick ? options.guard.quick(ex->req) : std::nullopt;
    if (verdict == false) {
      Refused(*ex);
      co_return;
    }
  }
  if (verdict && quickRoute) {
    Dispatch(*ex, route);
    co_return;
  }
  conn->awaiting = ex;
  if (watch) WatchForDeparture(conn, ex);
  bool serve = true;
  if (!verdict) serve = co_await OnGuardPool(ex, asio::use_awaitable);
  if (serve && quickRoute) {
    Dispatch(*ex, route);
  } else if (serve) {
    co_await OnPool(ex, route, asio::use_awaitable);
  }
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

}  // namespace corvath::httpserver
