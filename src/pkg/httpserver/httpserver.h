#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvath::httpserver {

// One request as the handlers see it. Header names compare without case.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, percent-escapes decoded
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of the header, or empty.
  std::string_view Header(std::string_view name) const;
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
  void Handle(std::string pattern, Handler handler);
  void ServeHTTP(const Request& req, Response& res) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::pair<std::string, Handler>> subtrees_;
};

// The error ListenAndServe returns once Shutdown has been called.
extern const errors::Error ErrServerClosed;

// HTTP/1.1 server on Boost.Beast. Connections are handled on an I/O thread;
// handlers run on a separate pool so a slow handler never delays another
// request. No read, write or idle time-outs. Request headers are bounded to
// 8 KiB (431 beyond), request bodies are read and discarded up to 1 MiB
// (413 beyond), malformed requests get 400; each of those closes the
// connection.
class HttpServer {
 public:
  HttpServer(std::string address, Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on address ("host:port") and serves until Shutdown. Returns
  // ErrServerClosed after a shutdown, any other error when listening fails
  // (for example "listen tcp 127.0.0.1:8080: bind: address already in use").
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
