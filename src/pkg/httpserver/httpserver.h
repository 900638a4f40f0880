#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/files/files.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace corvath::httpserver {

// One request as the handlers see it. Header names compare without case.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, percent-escapes decoded
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  // The client's IP address, without the port; empty when unknown.
  std::string remoteAddress;
  // Requested when the client goes away before its answer is sent; work
  // for it can stop then, as nobody will read the answer.
  std::stop_token stop;

  // First value of the header, or empty.
  std::string_view Header(std::string_view name) const;
  // Every value of the query parameter name, in the order sent. Names and
  // values are compared and given decoded, as forms encode them ("%5B" is
  // "[", "+" a space); a '%' without two hex digits stands for itself.
  std::vector<std::string> Query(std::string_view name) const;
};

// The answer a handler builds; the server sends it whole when the handler
// returns. Content-Length and Date are set by the server; a body without a
// Content-Type gets "text/plain; charset=utf-8".
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (any case) with one value.
  void SetHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Writes the plain-text error answer: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line end.
void Error(Response& res, std::string_view text, unsigned status);

// Exact-path routes plus "/" as the catch-all for every path no other
// pattern matches; every method is routed alike. A pattern that ends in "/"
// matches the whole subtree below it; the longest such pattern wins.
class Router {
 public:
  // The handler may block: the server runs it on its bounded pool.
  void Handle(std::string pattern, Handler handler);
  // The handler answers at once without blocking: the server runs it on its
  // I/O thread, so it never waits behind pool work.
  void HandleQuick(std::string pattern, Handler handler);

  struct Route {
    std::string pattern;
    Handler handler;
    bool quick = false;
  };
  // The route for path, or nullptr when nothing matches (not even "/").
  const Route* Find(std::string_view path) const;
  // Runs the matching handler, or answers 404.
  void ServeHTTP(const Request& req, Response& res) const;

 private:
  void Add(Route route);

  std::vector<Route> routes_;
  std::vector<Route> subtrees_;
};

// Who is served at all, decided before any route runs.
struct Guard {
  // Decides on the I/O thread when it can do so at once: true serves the
  // request, false refuses it; nullopt leaves the decision to check.
  std::function<std::optional<bool>(const Request&)> quick;
  // The full decision; may block (a bcrypt run), so it runs on threads of
  // its own (see ServerOptions::maxGuardChecks).
  std::function<bool(const Request&)> check;
  // Fills the answer to a refused request.
  std::function<void(Response&)> refuse;
  // Optional: told of every request refused by quick or check, on the
  // thread that refused it.
  std::function<void(const Request&)> onRefused;
};

// Bounds that keep a server alive under load and abuse. The defaults suit a
// service that a few scrapers poll every few seconds to minutes.
struct ServerOptions {
  // Blocking handlers running at once; later ones wait in arrival order.
  std::size_t maxBlockingHandlers = 256;
  // Above 0, the niceness of the threads that run blocking handlers, and so
  // of the processes they start: the I/O thread, which answers the quick
  // routes, then comes first when the cores are busy with handlers' work.
  int blockingHandlerNice = 0;
  // The guard's full checks running at once. They have threads of their own,
  // apart from the blocking handlers', so that a flood of wrong passwords
  // costs scrapes at most this many cores and scrapes never delay a check.
  std::size_t maxGuardChecks = 1;
  // Full checks waiting for one of those threads. Beyond it a request is
  // answered 429 Too Many Requests at once, without a check: at bcrypt cost
  // 10 (some 60 ms a run) 32 waiting checks are about 2 s of work, well
  // within a scraper's time-out, and enough for the few scrapers and
  // browsers that log in at the same moment.
  std::size_t maxWaitingGuardChecks = 32;
  // Full checks one client address may have waiting or running at once;
  // beyond it its requests are answered 429 at once too, so that a flood
  // from one address cannot fill the queue and turn away another client's
  // first login. 0: no cap.
  std::size_t maxGuardChecksPerSource = 4;
  // Above 0, the niceness of the threads that run full checks: hashing then
  // takes what CPU scrapes leave, so a flood slows scrapes less (on two
  // cores, a 40-client flood at bcrypt cost 10 took good-scrape p95 from
  // 2.2-2.4x to 1.6x its unflooded value). Good checks are remembered, so
  // only a scraper's first check waits for it.
  int guardNice = 10;
  // Open connections at most; the descriptor limit lowers it further (see
  // reservedDescriptors). At the cap the longest-waiting connection without
  // a request in progress is closed for a new one.
  std::size_t maxConnections = 4096;
  // Descriptors kept free for everything but connections (handlers' own
  // files and child processes, the log file).
  std::size_t reservedDescriptors = 64;
  // From the connection or the first byte of a request to its last byte.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // A keep-alive connection waiting for its next request; longer than any
  // usual scrape interval so scrapers keep their connection.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // Sending one answer to a client that does not read it.
  std::chrono::milliseconds writeTimeout = std::chrono::minutes(5);

  // Set: the server speaks TLS only. Called for every new connection, so a
  // rotated certificate serves the connections that come after it.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tlsContext;
  // Empty (no check): every request is served.
  Guard guard;
  // Added to every answer of a handler or of the guard, unless it sets the
  // header itself.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// Where a server listens: the addresses it binds ("host:port" or
// "[v6]:port"), or listening sockets it was handed by whoever started the
// process (socket activation). Sockets, when there are any, replace the
// addresses. Every listener serves alike; the bounds are the server's.
struct Listeners {
  std::vector<std::string> addresses;
  std::vector<files::Descriptor> sockets;
};

// The form of a listen address alone, without resolving its host: errors
// read "address 127.0.0.1: missing port in address" or "address
// 127.0.0.1:99999: invalid port".
[[nodiscard]] errors::Result<> CheckListenAddress(const std::string& address);

// The error ListenAndServe returns once Shutdown has been called.
extern const errors::Error ErrServerClosed;

// HTTP/1.1 server on Boost.Beast. Connections are handled on an I/O thread;
// blocking handlers run on a bounded pool, quick ones on the I/O thread, so
// quick routes never wait behind slow ones; the guard's full checks run on
// a small pool of their own with a bounded queue (429 when it is full, or
// when the client's address holds its share of it). Request headers are bounded to
// 8 KiB (431 beyond), and so is the chunked framing of a body (chunk-size
// lines, extensions and trailers); request bodies are read and discarded up
// to 1 MiB (413 beyond), malformed requests get 400; each of those closes the
// connection. Connections are closed without an answer when their request
// is not read within the request time-out, or when they stay idle for the
// idle time-out. Freed heap memory goes back to the system when the pool
// falls idle and after large answers.
class HttpServer {
 public:
  HttpServer(std::string address, Router router, ServerOptions options = {});
  HttpServer(Listeners listeners, Router router, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on address ("host:port"), on every one of the listeners, and
  // serves until Shutdown. Returns ErrServerClosed after a shutdown, any
  // other error when listening fails (for example "listen tcp
  // 127.0.0.1:8080: bind: address already in use", or "listen fd 3: not a
  // listening TCP socket"); then nothing listens.
  errors::Result<> ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in
  // progress until deadline. Returns an error "context deadline exceeded"
  // when requests were still running then; those are abandoned.
  errors::Result<> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvath::httpserver
