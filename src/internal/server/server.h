#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "internal/server/status.h"
#include "pkg/errors/errors.h"
#include "pkg/files/files.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/registry.h"

namespace corvath::server {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

// One request on the metrics route as the handler chain sees it.
struct Request {
  const httpserver::Request& Request;
  httpserver::Response& ResponseWriter;
  std::optional<errors::Error> Error;
  std::vector<HandlerFunc> handlers;

  // Answers with code, Content-Type "text/html" and Error's text as body.
  void Fail(unsigned code);
};

// Closed once; waiting on it returns after that.
class ExitSignal {
 public:
  void Close();
  void Wait();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Server {
  // log is the service logger: every line of the server, its handlers and
  // readers goes there, and setupLog gives it its configured form. It must
  // outlive the server.
  explicit Server(logger::Logger& log) : Log(log) {}

  logger::Logger& Log;
  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  // What the metrics route serves; main fills it.
  std::shared_ptr<prometheus::GatherRegistry> promReg;
  std::vector<HandlerFunc> handlers;
  std::shared_ptr<server::ExitSignal> ExitSignal;
  std::optional<errors::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  // The command line as main parsed it; SetUp keeps it here.
  config::Options Options;
  std::unique_ptr<httpserver::HttpServer> server;
  // What the last scrape read, for the landing page; made with the routes.
  std::shared_ptr<ReadingStatus> Status;
  // Listening sockets the service manager passed (see TakeActivatedSockets);
  // when there are any the server takes them and binds nothing itself.
  std::vector<files::Descriptor> ActivatedSockets;
  // Makes the engine from the loaded configuration; a failure stops
  // start-up. Set by the entry before SetUp.
  std::function<errors::Result<>(const exporter::Config&)> StartEngine;

  errors::Result<> SetUp(config::Options options);
  errors::Result<> Run();
  void Stop();
  void Exit();
  void PrintVersion();

  errors::Result<> loadConfig();
  errors::Result<> setupLog();
  errors::Result<> setupHttpServer();

  // The metrics route: the handler chain, then the exposition.
  void ServeHTTP(httpserver::Response& res, const httpserver::Request& req);
  void Use(std::vector<HandlerFunc> more);
  void healthzHandler(httpserver::Response& res, const httpserver::Request& req);
};

}  // namespace corvath::server
