#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/server/collect.h"
#include "internal/server/status.h"
#include "pkg/logger/config.h"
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

// What the server is set up with, read and checked from the configuration
// file before. A check that failed is reported when set-up reaches its step:
// failedLog by setupLog, failedServing and failedListen by setupHttpServer.
struct Settings {
  logger::Config logging;  // log path "stderr": standard error instead of a file
  int64_t logMaxSize = 10'000'000;
  std::string metricsPath = "/metrics";
  // Scrapes doing engine work at once; later ones wait.
  int64_t maxConcurrentScrapes = 16;
  // The web configuration file (TLS, basic auth, headers); empty: plain HTTP.
  std::string webConfigFile;
  // Where to listen when no sockets were passed and no address was given on
  // the command line.
  std::vector<std::string> listen = {"127.0.0.1:8080"};
  // The engines as configured, for the landing page's status.
  std::vector<EngineSetting> engines;
  // The kinds a scrape may ask for by name.
  ScrapeKinds kinds;
  std::optional<errors::Error> failedLog, failedServing, failedListen;
};

// Where the service logs to standard error instead of a file.
inline constexpr char kLogToStderr[] = "stderr";

class Server {
 public:
  // log is the service logger: every line of the server, its handlers and
  // readers goes there, and setupLog gives it its configured form. It must
  // outlive the server. promReg is what the metrics route serves. Sockets
  // the service manager passed (see TakeActivatedSockets) are served
  // instead of any address.
  Server(logger::Logger& log, std::string name, std::string version, Settings settings, config::Options options,
         std::shared_ptr<prometheus::GatherRegistry> promReg, std::vector<files::Descriptor> activated = {});

  // setupLog, then setupHttpServer; a failure is logged as "SetUp error: ..."
  // and given back.
  errors::Result<> SetUp();
  errors::Result<> Run();
  void Stop();
  void Exit();
  // Returns once Exit has been called.
  void WaitForExit();
  bool Exited();
  void PrintVersion();

  errors::Result<> setupLog();
  errors::Result<> setupHttpServer();
  // Whether setupHttpServer made the HTTP server.
  bool HasHttpServer() const { return server != nullptr; }

  // The metrics route: the handler chain, then the exposition.
  void ServeHTTP(httpserver::Response& res, const httpserver::Request& req);
  void Use(std::vector<HandlerFunc> more);
  void healthzHandler(httpserver::Response& res, const httpserver::Request& req);

 private:
  logger::Logger& Log;
  std::string Name;
  std::string Version;
  Settings CommonConfig;
  config::Options Options;
  std::shared_ptr<prometheus::GatherRegistry> promReg;
  std::vector<HandlerFunc> handlers;
  server::ExitSignal ExitSignal;
  std::once_flag callback;
  std::unique_ptr<httpserver::HttpServer> server;
  std::vector<files::Descriptor> ActivatedSockets;
  // What the last scrape read, for the landing page; made with the routes.
  std::shared_ptr<ReadingStatus> Status;
};

}  // namespace corvath::server
