#include <utility>  // before asio: Boost 1.74's asio needs it under GCC 12

#include "pkg/restclient/client.h"

#include "pkg/budget/text_buffer.h"

#include <simdjson.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace corvath::restclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr size_t kErrorTextCap = 512;

errors::Error Sentinel(const char* text) { return errors::Error::New(text); }

// "64MiB" for whole mebibytes, else the byte count.
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{}MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

// System errors in the lower-case form of errno texts, others as Beast says.
std::string CodeText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::ErrnoText(ec.value());
  return ec.message();
}

// The peer closed a kept-alive connection before answering: worth one retry.
bool StaleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// The service's own words from an error answer: "message" of its JSON body,
// else the body itself, cut short.
std::string ServiceMessage(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view message;
  if (parser.parse(body).get(doc) == simdjson::SUCCESS && doc["message"].get(message) == simdjson::SUCCESS &&
      !message.empty()) {
    return std::string(message);
  }
  std::string_view text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text.substr(0, kErrorTextCap));
}

// A string body that refuses to grow beyond its limit, whatever the framing
// (Boost 1.74's own body limit is lost for a Content-Length when parsing
// eagerly, as reads do). A length announced beyond it fails before any of
// the body is read, and so does one the shared budget cannot cover.
struct CappedBody {
  struct value_type {
    budget::TextBuffer text;  // drawn on the shared budget, if any
    size_t limit = 0;
    bool overBudget = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.limit) {
        ec = http::error::body_limit;
      } else if (length && !body_.text.Reserve(static_cast<size_t>(*length))) {
        OverBudget(ec);
      }
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      if (n > body_.limit - body_.text.Size()) {
        ec = http::error::body_limit;
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (!body_.text.Append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          OverBudget(ec);
          return 0;
        }
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    void OverBudget(beast::error_code& ec) {
      body_.overBudget = true;
      ec = http::error::body_limit;
    }

    value_type& body_;
  };
};

using Parser = http::response_parser<CappedBody>;

}  // namespace

const errors::Error& ErrNotFound() {
  static const errors::Error err = Sentinel("not found");
  return err;
}
const errors::Error& ErrDeadline() {
  static const errors::Error err = Sentinel("deadline exceeded");
  return err;
}
const errors::Error& ErrCanceled() {
  static const errors::Error err = Sentinel("canceled");
  return err;
}
const errors::Error& ErrTooLarge() {
  static const errors::Error err = Sentinel("answer too large");
  return err;
}

errors::Result<std::string> SocketPath(std::string_view address) {
  constexpr std::string_view kScheme = "unix://";
  std::string_view path = address;
  if (path.starts_with(kScheme)) path.remove_prefix(kScheme.size());
  if (!path.starts_with('/')) return errors::Fail("neither an absolute path nor unix:///path");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return errors::Fail(fmt::format("longer than a unix socket path can be ({} bytes)", sizeof(sockaddr_un::sun_path) - 1));
  }
  return std::string(path);
}

// One connection with its own event loop, so a request runs on the calling
// thread and its deadline is simply how long that loop may run.
struct Connection {
  asio::io_context ioc{1};  // declared first: outlives the socket
  local::socket socket{ioc};
  beast::flat_buffer buffer;
  bool connected = false;
};

struct Client::Pool {
  std::mutex mu;
  std::condition_variable_any freed;
  std::vector<std::unique_ptr<Connection>> idle;
  size_t open = 0;  // idle plus in use

  // A slot of the pool while one request holds it: an idle connection, or
  // none yet (one is opened for it). Gives the slot back on every path; the
  // connection is kept only when it ended a whole answer that allows
  // another one.
  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : conn(std::move(conn)), pool_(pool) {}
    Lease(Lease&& other) noexcept
        : conn(std::move(other.conn)), keep(other.keep), pool_(std::exchange(other.pool_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (!pool_) return;
      std::lock_guard lock(pool_->mu);
      if (keep && conn) {
        pool_->idle.push_back(std::move(conn));
      } else {
        --pool_->open;
      }
      pool_->freed.notify_one();
    }
    explicit operator bool() const { return pool_ != nullptr; }

    std::unique_ptr<Connection> conn;
    bool keep = false;

   private:
    Pool* pool_ = nullptr;
  };

  // Waits for a free slot until the deadline or a stop request; an empty
  // lease when none came.
  Lease CheckOut(size_t maxConnections, Clock::time_point deadline, const std::stop_token& stop) {
    std::unique_lock lock(mu);
    if (!freed.wait_until(lock, stop, deadline, [&] { return !idle.empty() || open < maxConnections; })) return {};
    if (idle.empty()) {
      ++open;
      return Lease(this, nullptr);
    }
    Lease lease(this, std::move(idle.back()));
    idle.pop_back();
    return lease;
  }
};

namespace {

enum class Stage { kConnect, kWrite, kRead, kDone };

struct Attempt {
  Stage stage = Stage::kConnect;
  beast::error_code ec;
  bool finished = false;
  bool overBudget = false;  // ec is body_limit because of the shared budget
  std::optional<uid_t> wrongPeer;  // the connection was refused: served by this uid
};

// The uid serving a connected socket when it is not the one wanted (the
// largest uid when it cannot be told); nothing when it is, or anyone will do.
std::optional<uid_t> WrongPeer(local::socket& socket, std::optional<uid_t> want) {
  if (!want) return std::nullopt;
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return static_cast<uid_t>(-1);
  if (cred.uid == *want) return std::nullopt;
  return cred.uid;
}

// Checks the peer of a socket just connected; false (the attempt failed) when it is refused.
bool PeerAccepted(local::socket& socket, std::optional<uid_t> want, Attempt& a) {
  a.wrongPeer = WrongPeer(socket, want);
  if (!a.wrongPeer) return true;
  a.ec = make_error_code(boost::system::errc::permission_denied);
  return false;
}

http::request<http::empty_body> NewRequest(std::string_view target) {
  http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::user_agent, "corvath");
  req.set(http::field::accept, "application/json");
  return req;
}

// Connects when needed, writes the request and reads the answer, all within
// the deadline; a stop request halts the loop.
Attempt Exchange(Connection& c, const local::endpoint& endpoint, const http::request<http::empty_body>& req,
                 Parser& parser, Clock::time_point deadline, const std::stop_token& stop,
                 std::optional<uid_t> peerUid) {
  Attempt a;
  auto finish = [&a](beast::error_code ec) {
    a.ec = ec;
    a.finished = true;
  };
  auto onRead = [&](beast::error_code ec, size_t) {
    if (!ec) a.stage = Stage::kDone;
    finish(ec);
  };
  auto onWrite = [&](beast::error_code ec, size_t) {
    if (ec) return finish(ec);
    a.stage = Stage::kRead;
    http::async_read(c.socket, c.buffer, parser, onRead);
  };
  auto write = [&] {
    a.stage = Stage::kWrite;
    http::async_write(c.socket, req, onWrite);
  };
  if (c.connected) {
    write();
  } else {
    c.socket.async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) return finish(ec);
      if (!PeerAccepted(c.socket, peerUid, a)) return finish(a.ec);
      c.connected = true;
      write();
    });
  }
  c.ioc.restart();
  {
    std::stop_callback halt(stop, [&c] { c.ioc.stop(); });
    c.ioc.run_until(deadline);
  }
  if (!a.finished) {
    // Cut short: abort what is pending and let it end here, while what it
    // refers to is alive. The connection is not used again.
    beast::error_code ignored;
    c.socket.close(ignored);
    c.ioc.restart();
    c.ioc.run();
    a.finished = false;
  }
  return a;
}

// A kept-alive connection that failed before any of the answer came was
// closed by the service in the meantime.
bool StaleReuse(const Attempt& a, const Parser& parser) {
  return a.ec && a.stage != Stage::kConnect && !parser.got_some() && StaleConnection(a.ec);
}

// One GET as its errors name it.
struct Call {
  std::string what;  // "GET <target>"
  const std::string& socketPath;
  const Options& options;
  bool callersDeadline;  // the caller's deadline came before the client's time-out

  errors::Error Canceled() const { return errors::Wrap(ErrCanceled(), what); }

  errors::Error Late() const {
    const std::string when =
        callersDeadline ? "before the caller's deadline" : "within " + DurationText(options.timeout);
    return errors::WrapWithText(
        ErrDeadline(), fmt::format("{}: no answer from {} at {} {}", what, options.service, socketPath, when));
  }

  // The exchange failed (a.ec is set).
  errors::Error Failed(const Attempt& a) const {
    if (a.ec == http::error::body_limit && a.overBudget) {
      return errors::WrapWithText(ErrTooLarge(), fmt::format("{}: the answers in flight are larger than their limit of {}",
                                                             what, SizeText(options.budget->Limit())));
    }
    if (a.ec == http::error::body_limit) {
      return errors::WrapWithText(ErrTooLarge(), fmt::format("{}: the answer is larger than the limit of {}", what,
                                                             SizeText(options.maxAnswer)));
    }
    if (a.stage == Stage::kConnect && a.wrongPeer) {
      return errors::Error::New(fmt::format("cannot connect to {} at {}: served by uid {}, not by uid {}", options.service,
                                            socketPath, *a.wrongPeer, *options.peerUid));
    }
    if (a.stage == Stage::kConnect) {
      return errors::Error::New(
          fmt::format("cannot connect to {} at {}: {}", options.service, socketPath, CodeText(a.ec)));
    }
    return errors::Error::New(fmt::format("{}: reading the answer of {} at {}: {}", what, options.service,
                                          socketPath, CodeText(a.ec)));
  }

  // A whole answer: the body of a 2xx, else an error in the service's words.
  errors::Result<std::string> Classify(http::response<CappedBody>&& res) const {
    const unsigned status = res.result_int();
    if (status >= 200 && status < 300) return res.body().text.Take();
    return errors::Fail(Refused(status, std::string_view(res.reason()), res.body().text.Take()));
  }

  // An answer of status, not 2xx, in the service's words.
  errors::Error Refused(unsigned status, std::string_view reason, const std::string& body) const {
    std::string text = fmt::format("{}: {} {}: {}", what, status, reason, ServiceMessage(body));
    if (status == 404) return errors::WrapWithText(ErrNotFound(), std::move(text));
    return errors::Error::New(std::move(text));
  }
};

}  // namespace

Client::Client(std::string socketPath, Options options)
    : socketPath_(std::move(socketPath)), options_(options), pool_(std::make_unique<Pool>()) {
  if (options_.maxConnections == 0) options_.maxConnections = 1;
}

Client::~Client() = default;

errors::Result<std::string> Client::Get(std::string_view target, const RequestLimits& limits) try {
  Clock::time_point deadline = Clock::now() + options_.timeout;
  const bool callersDeadline = limits.deadline && *limits.deadline < deadline;
  if (callersDeadline) deadline = *limits.deadline;
  const Call call{fmt::format("GET {}", target), socketPath_, options_, callersDeadline};
  auto cutShort = [&] { return errors::Fail(limits.stop.stop_requested() ? call.Canceled() : call.Late()); };
  if (limits.stop.stop_requested()) return errors::Fail(call.Canceled());

  Pool::Lease lease = pool_->CheckOut(options_.maxConnections, deadline, limits.stop);
  if (!lease) return cutShort();
  const auto req = NewRequest(target);
  const local::endpoint endpoint(socketPath_);
  for (int attempt = 0;; ++attempt) {
    const bool reused = lease.conn != nullptr;
    if (!reused) lease.conn = std::make_unique<Connection>();
    Parser parser;
    parser.body_limit(boost::none);  // CappedBody enforces the cap
    parser.get().body().limit = options_.maxAnswer;
    // Drawn on the shared budget while the parser holds it, so given back
    // on every path, a retry included.
    parser.get().body().text = budget::TextBuffer(options_.budget);
    Attempt a = Exchange(*lease.conn, endpoint, req, parser, deadline, limits.stop, options_.peerUid);
    a.overBudget = parser.get().body().overBudget;
    if (!a.finished) return cutShort();
    if (reused && attempt == 0 && StaleReuse(a, parser)) {
      lease.conn.reset();
      continue;
    }
    if (a.ec) return errors::Fail(call.Failed(a));
    Connection& conn = *lease.conn;
    lease.keep = parser.keep_alive() && !parser.need_eof() && conn.buffer.size() == 0;
    conn.buffer.shrink_to_fit();
    return call.Classify(parser.release());
  }
} catch (const std::exception& e) {
  return errors::Fail(fmt::format("GET {} from {}: {}", target, socketPath_, e.what()));
}

namespace {

// Runs c's loop until the pending operation calls back, the deadline (if
// any) passes or the stop is requested; false when it did not call back. A
// cut-short operation is aborted and left to end here.
bool RunOne(Connection& c, bool& finished, std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
  c.ioc.restart();
  {
    std::stop_callback halt(stop, [&c] { c.ioc.stop(); });
    if (deadline) c.ioc.run_until(*deadline);
    else c.ioc.run();
  }
  if (finished) return true;
  beast::error_code ignored;
  c.socket.close(ignored);
  c.ioc.restart();
  c.ioc.run();
  return false;
}

}  // namespace

errors::Result<> Client::Stream(std::string_view target, const std::stop_token& stop,
                                const std::function<void()>& onAnswer,
                                const std::function<bool(std::string_view piece)>& onData) try {
  const Call call{fmt::format("GET {}", target), socketPath_, options_, false};
  if (stop.stop_requested()) return errors::Fail(call.Canceled());
  Connection c;
  const auto req = NewRequest(target);
  http::response_parser<http::buffer_body> parser;
  // The answer goes on; what is kept is the caller's to bound.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  Attempt a;
  bool finished = false;
  auto done = [&](beast::error_code ec, size_t = 0) {
    a.ec = ec;
    finished = true;
  };
  c.socket.async_connect(local::endpoint(socketPath_), [&](beast::error_code ec) {
    if (ec) return done(ec);
    if (!PeerAccepted(c.socket, options_.peerUid, a)) return done(a.ec);
    a.stage = Stage::kWrite;
    http::async_write(c.socket, req, [&](beast::error_code ec, size_t) {
      if (ec) return done(ec);
      a.stage = Stage::kRead;
      http::async_read_header(c.socket, c.buffer, parser, done);
    });
  });
  auto cutShort = [&] { return errors::Fail(stop.stop_requested() ? call.Canceled() : call.Late()); };
  if (!RunOne(c, finished, Clock::now() + options_.timeout, stop)) return cutShort();
  if (a.ec) return errors::Fail(call.Failed(a));

  const unsigned status = parser.get().result_int();
  const bool good = status >= 200 && status < 300;
  if (good && onAnswer) onAnswer();
  std::string refusal;  // the body of an answer that is not 2xx, cut short
  char piece[16384];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    finished = false;
    http::async_read_some(c.socket, c.buffer, parser, done);
    // A refusal must come whole within the time-out; a stream may go quiet.
    auto deadline = good ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + options_.timeout);
    if (!RunOne(c, finished, deadline, stop)) return cutShort();
    if (a.ec == http::error::need_buffer) a.ec = {};
    if (a.ec) return errors::Fail(call.Failed(a));
    const std::string_view got(piece, sizeof piece - parser.get().body().size);
    if (!good) {
      refusal.append(got.substr(0, kErrorTextCap * 4 - std::min(refusal.size(), kErrorTextCap * 4)));
    } else if (!got.empty() && !onData(got)) {
      return {};
    }
  }
  if (good) return {};
  return errors::Fail(call.Refused(status, std::string_view(parser.get().reason()), refusal));
} catch (const std::exception& e) {
  return errors::Fail(fmt::format("GET {} from {}: {}", target, socketPath_, e.what()));
}

}  // namespace corvath::restclient
