/*
 * Turns a web configuration file into server options: a TLS context source, a basic auth guard and
 * extra headers. The callbacks put in options share ownership of the objects they call, so those
 * objects live on after ApplyWebConfig returns. Options is filled step by step, so after an error
 * it may hold the TLS part without the rest and is not fit to serve with.
 */
#include "internal/server/web_config.h"

#include <fmt/format.h>

#include <memory>

#include "pkg/logger/logger.h"
#include "pkg/webconfig/basic_auth.h"
#include "pkg/webconfig/refusal_log.h"
#include "pkg/webconfig/tls.h"
#include "pkg/webconfig/webconfig.h"

namespace corvath::server {

namespace {

void ReportReload(logger::Logger& log, const errors::Result<>& outcome) {
  if (outcome) {
    log.Info("TLS certificate files reloaded");
  } else {
    log.Error(fmt::format("Failed to reload TLS certificate files, keeping the previous ones: {}",
                          outcome.error().Text()));
  }
}

void Unauthorized(httpserver::Response& res) {
  httpserver::Error(res, "Unauthorized", 401);
  res.SetHeader("WWW-Authenticate", "Basic");
}

}  // namespace

errors::Result<> ApplyWebConfig(const std::string& path, httpserver::ServerOptions& options, logger::Logger& log) {
  auto fail = [](const errors::Error& err) { return errors::Fail(errors::Wrap(err, "web_config_file")); };
  auto cfg = webconfig::Load(path);
  if (!cfg) return fail(cfg.error());

  if (cfg->tls) {
    auto made = webconfig::TlsContextSource::New(*cfg->tls, [&log](const errors::Result<>& outcome) { ReportReload(log, outcome); });
    if (!made) return fail(errors::Wrap(made.error(), path));
    // The callback keeps the source alive and asks it for the current context on each call, so a
    // reload takes effect without options being set again.
    std::shared_ptr<webconfig::TlsContextSource> source = std::move(*made);
    options.tlsContext = [source] { return source->Current(); };
  }
  if (!cfg->basicAuthUsers.empty()) {
    auto made = webconfig::BasicAuth::New(std::move(cfg->basicAuthUsers));
    if (!made) return fail(made.error());
    std::shared_ptr<webconfig::BasicAuth> auth = std::move(*made);
    options.guard.quick = [auth](const httpserver::Request& req) { return auth->QuickCheck(req.Header("Authorization")); };
    options.guard.check = [auth](const httpserver::Request& req) { return auth->Check(req.Header("Authorization")); };
    options.guard.refuse = Unauthorized;
    // One log is shared by all refusals, since a new one per request would remember nothing. Note
    // may return no report, and then that refusal logs no warning.
    auto refusals = std::make_shared<webconfig::RefusalLog>();
    options.guard.onRefused = [refusals, &log](const httpserver::Request& req) {
      // A client that offered no credentials made no attempt.
      if (req.Header("Authorization").empty()) return;
      if (auto report = refusals->Note(req.remoteAddress)) {
        log.Warn("Failed basic authentication", {{"source", report->source}, {"attempts", report->attempts}});
      }
    };
  }
  options.extraHeaders = std::move(cfg->headers);
  return {};
}

}  // namespace corvath::server
