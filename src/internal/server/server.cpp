#include "internal/server/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/server/activation.h"
#include "internal/server/favicon.h"
#include "internal/server/landpage.h"
#include "internal/server/ratelimit_middlware.h"
#include "internal/server/web_config.h"
#include "pkg/format/escape.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/setup.h"
#include "pkg/prometheus/exposition.h"
#include "pkg/ratelimit/ratelimit.h"
#include "pkg/utils/signal.h"

namespace corvath::server {

namespace {

// Where to listen: the sockets passed at start, else the addresses given on
// the command line, else those of the configuration.
errors::Result<httpserver::Listeners> ListenersOf(const Settings& settings, const config::Options& options,
                                                  std::vector<files::Descriptor>& activated) {
  httpserver::Listeners listeners;
  if (!activated.empty()) {
    listeners.sockets = std::move(activated);
    return listeners;
  }
  if (!options.ListenAddresses.empty()) {
    for (const std::string& address : options.ListenAddresses) {
      if (auto ok = httpserver::CheckListenAddress(address); !ok) {
        return errors::Fail(errors::Wrap(ok.error(), "--web.listen-address"));
      }
    }
    listeners.addresses = options.ListenAddresses;
    return listeners;
  }
  if (settings.failedListen) return errors::Fail(*settings.failedListen);
  listeners.addresses = settings.listen;
  return listeners;
}

// What the start-up lines name: each address, or each passed socket's.
std::vector<std::string> ListenAddressesOf(const httpserver::Listeners& listeners) {
  if (listeners.sockets.empty()) return listeners.addresses;
  std::vector<std::string> addresses;
  for (const auto& socket : listeners.sockets) addresses.push_back(LocalAddressText(socket.Get()));
  return addresses;
}

// Scrapes run on the server's pool; each may hold a few descriptors for its
// engine commands at once, which the connection cap leaves room for.
httpserver::ServerOptions ServingBounds(int64_t maxConcurrentScrapes) {
  constexpr std::size_t kDescriptorsPerScrape = 8;
  constexpr std::size_t kDescriptorsBesides = 64;  // log file, listener, standard streams
  const auto scrapes = static_cast<std::size_t>(std::min<int64_t>(maxConcurrentScrapes, 1 << 20));
  httpserver::ServerOptions options;
  options.maxBlockingHandlers = scrapes;
  options.reservedDescriptors = kDescriptorsBesides + kDescriptorsPerScrape * scrapes;
  return options;
}

// Engine work must end this long before the time-out the scraper announced,
// so that the answer still reaches it.
constexpr std::chrono::milliseconds kScrapeTimeoutMargin{500};

// The bounds of the scrape req asks for: its client's presence, and the
// time-out Prometheus announces in X-Prometheus-Scrape-Timeout-Seconds. A
// value that is not a positive number is ignored.
prometheus::GatherContext ScrapeContextOf(const httpserver::Request& req) {
  prometheus::GatherContext ctx;
  // A client that has gone reads no answer: its engine work stops.
  ctx.stop = req.stop;
  const std::string text(req.Header("X-Prometheus-Scrape-Timeout-Seconds"));
  char* end = nullptr;
  const double seconds = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !(seconds > 0) || seconds > 1e6) return ctx;
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  ctx.scrapeTimeout = timeout;
  ctx.deadline = std::chrono::steady_clock::now() + std::max<std::chrono::nanoseconds>(timeout - kScrapeTimeoutMargin, {});
  return ctx;
}

}  // namespace

void ExitSignal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool ExitSignal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

Server::Server(logger::Logger& log, std::string name, std::string version, Settings settings, config::Options options,
               std::shared_ptr<prometheus::GatherRegistry> promReg, std::vector<files::Descriptor> activated)
    : Log(log),
      Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(settings)),
      Options(std::move(options)),
      promReg(std::move(promReg)),
      ActivatedSockets(std::move(activated)) {}

errors::Result<> Server::SetUp() {
  if (auto r = setupLog(); !r) {
    Log.Error(fmt::format("SetUp error: {}", r.error().Text()));
    return r;
  }
  if (auto r = setupHttpServer(); !r) {
    Log.Error(fmt::format("SetUp error: {}", r.error().Text()));
    return r;
  }
  return {};
}

errors::Result<> Server::Run() {
  // The signal task may stay blocked in sigwait for the life of the
  // process; nothing waits for it.
  std::thread([this] { utils::HandleSignals([this] { Exit(); }, Log); }).detach();

  Log.Info(fmt::format("{} sucessfully setup. SetUp running.", Name));
  Log.Info(fmt::format("Runing  {}", Name));

  auto served = server->ListenAndServe();
  if (served || errors::Is(served.error(), httpserver::ErrServerClosed)) return {};
  Log.Error(fmt::format("ListenAndServe Error: {}\n", served.error().Text()));
  return served;
}

void Server::Stop() {
  Log.Info("Stopping Server");
  logger::LogOutput(Log, "Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto result = server ? server->Shutdown(deadline) : errors::Result<>{};
  if (!result) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Log.Warn("Server shutdown timed out");
    } else {
      Log.Error(fmt::format("Server Shutdown Error: {}", result.error().Text()));
    }
    return;
  }
  Log.Info("Server gracefully stopped");
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Close(); });
}

void Server::WaitForExit() { ExitSignal.Wait(); }

bool Server::Exited() { return ExitSignal.Closed(); }

void Server::PrintVersion() { Log.Info(fmt::format("{} version: {}\n", Name, Version)); }

errors::Result<> Server::setupHttpServer() {
  if (CommonConfig.failedServing) return errors::Fail(*CommonConfig.failedServing);
  const bool activated = !ActivatedSockets.empty();
  auto listeners = ListenersOf(CommonConfig, Options, ActivatedSockets);
  if (!listeners) return errors::Fail(listeners.error());
  httpserver::ServerOptions options = ServingBounds(CommonConfig.maxConcurrentScrapes);
  if (!CommonConfig.webConfigFile.empty()) {
    if (auto ok = ApplyWebConfig(CommonConfig.webConfigFile, options, Log); !ok) return ok;
  }

  // Only the metrics route blocks (on the engine); the others answer on the
  // I/O side and never wait behind a scrape.
  httpserver::Router router;
  router.HandleQuick("/healthz",
                     [this](const httpserver::Request& req, httpserver::Response& res) { healthzHandler(res, req); });
  router.Handle(CommonConfig.metricsPath,
                [this](const httpserver::Request& req, httpserver::Response& res) { ServeHTTP(res, req); });

  if (Options.UseRateLimit) {
    auto limiter = ratelimit::NewRateLimiter(Options.RateLimitInterval, Options.RateLimitSize);
    if (!limiter) {
      Log.Error(fmt::format("ratelimit middleware init error: {}", limiter.error().Text()));
      // Serving unlimited when limiting was asked for would be a silent
      // surprise, so the service does not start.
      return errors::Fail(errors::Wrap(limiter.error(), "ratelimit middleware init error"));
    }
    Use({Ratelimit(*limiter, Log)});
  }

  const std::vector<std::string> addresses = ListenAddressesOf(*listeners);
  const char* scheme = options.tlsContext ? "https" : "http";
  std::string urls;
  for (const std::string& address : addresses) urls += fmt::format("{}{}://{}", urls.empty() ? "" : " ", scheme, address);
  std::fputs(fmt::format("Listening and serving {} on [{}]\n", Name, urls).c_str(), stdout);
  std::fflush(stdout);

  auto landing = NewLandingPage("", Name,
                                {LandingPageLinks{CommonConfig.metricsPath, "Metrics"},
                                 LandingPageLinks{"/healthz", "Health Check"}},
                                Version);
  if (!landing) {
    Log.Error(fmt::format("Failed to create landing page: {}", landing.error().Text()));
    return errors::Fail(landing.error());
  }
  Status = std::make_shared<ReadingStatus>(CommonConfig.engines);
  auto page = std::make_shared<LandingPageHandler>(std::move(*landing).WithStatus(Status));
  router.HandleQuick("/",
                     [page](const httpserver::Request& req, httpserver::Response& res) { page->ServeHTTP(res, req); });
  router.HandleQuick("/favicon.ico", [icon = favicon{}](const httpserver::Request& req, httpserver::Response& res) {
    icon.ServeHTTP(res, req);
  });

  // The router is complete before the server takes it; nothing listens yet.
  server = std::make_unique<httpserver::HttpServer>(std::move(*listeners), std::move(router), std::move(options));
  if (activated) Log.Info("Serving on the sockets the service manager passed; address, port and listen are not used");
  Log.Info(fmt::format("Server is running on {}", fmt::join(addresses, ", ")));
  return {};
}

void Server::ServeHTTP(httpserver::Response& res, const httpserver::Request& req) {
  server::Request r{req, res, std::nullopt, handlers};
  for (const auto& handler : r.handlers) {
    handler(r);
    if (r.Error) return;
  }
  auto asked = KindsAsked(req, CommonConfig.kinds);
  if (!asked) {
    httpserver::Error(res, asked.error().Text(), 400);
    return;
  }
  prometheus::GatherContext ctx = ScrapeContextOf(req);
  // The landing page tells of containers: a scrape that left them out has
  // nothing to say of them.
  const bool containersRead = !*asked || std::ranges::find(**asked, "container") != (*asked)->end();
  ctx.collect = std::move(*asked);
  if (Status && containersRead) {
    ctx.seen = [status = Status](const std::vector<prometheus::MetricSample>& samples) {
      status->Record(samples, ReadingStatus::Clock::now());
    };
  }
  auto answer = prometheus::ServeExposition(*promReg, req.Header("Accept"), req.Header("Accept-Encoding"), ctx);
  res.status = answer.status;
  if (!answer.contentType.empty()) res.SetHeader("Content-Type", answer.contentType);
  if (!answer.contentEncoding.empty()) res.SetHeader("Content-Encoding", answer.contentEncoding);
  res.body = std::move(answer.body);
}

void Server::Use(std::vector<HandlerFunc> more) {
  for (auto& h : more) handlers.push_back(std::move(h));
}

void Server::healthzHandler(httpserver::Response& res, const httpserver::Request&) {
  std::string body = "{\"status\":";
  format::AppendEscaped<format::kJSONHTMLSafe>(body, "ok");
  body += ",\"message\":";
  format::AppendEscaped<format::kJSONHTMLSafe>(body, fmt::format("{} is running normally.", Name));
  body += "}\n";
  res.SetHeader("Content-Type", "application/json");
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace corvath::server
