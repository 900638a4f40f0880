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
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of the header, or empty.
  std::string_view Header(std::string_view name) const;
};

// The answer a handler builds; the server sends it whole when the handler
// returns. Content-Length is set by the server.
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Writes the plain-text error answer: status, "text/plain; charset=utf-8",
// the text and a line end.
void Error(Response& res, std::string_view text, unsigned status);

// Exact-path routes plus "/" as the catch-all for every path no other
// pattern matches; every method is routed alike.
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  void ServeHTTP(const Request& req, Response& res) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  Handler catchAll_;
};

// The error ListenAndServe returns once Shutdown has been called.
extern const errors::Error ErrServerClosed;

// HTTP/1.1 server on Boost.Beast. Connections are handled on an I/O thread;
// handlers run on a separate pool so a slow handler never delays another
// request. No read, write or idle time-outs.
class HttpServer {
 public:
  HttpServer(std::string address, Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on address ("host:port") and serves until Shutdown. Returns
  // ErrServerClosed after a shutdown, any other error when listening fails.
  errors::Result<> ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in
  // progress until deadline. Returns an error whose text says the deadline
  // passed when requests were still running then.
  errors::Result<> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvath::httpserver
