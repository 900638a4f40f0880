#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/engines/start.h"
#include "internal/metrics/podman.h"
#include "internal/selfmetrics/build_info.h"
#include "internal/selfmetrics/selfmetrics.h"
#include "internal/server/activation.h"
#include "internal/server/server.h"
#include "internal/server/web_config.h"
#include "internal/settings/settings.h"
#include "internal/settings/unpack.h"
#include "pkg/errors/errors.h"
#include "pkg/exec/exec.h"
#include "pkg/files/files.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/setup.h"
#include "pkg/prometheus/registry.h"
#include "pkg/utils/signal.h"

#ifndef CORVATH_VERSION
#define CORVATH_VERSION ""
#endif

namespace corvath {

namespace {

// The open-files limit as found at start-up and what became of it.
struct FileLimit {
  rlimit before{};
  rlimit after{};
  int error = 0;  // errno of a raise that failed
};

// Connections, log file and engine commands all take descriptors; services
// often start with a soft limit far below what they are allowed.
FileLimit RaiseOpenFilesLimit() {
  FileLimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit.before) != 0) {
    limit.error = errno;
    return limit;
  }
  limit.after = limit.before;
  if (limit.before.rlim_cur == limit.before.rlim_max) return limit;
  rlimit raised = limit.before;
  raised.rlim_cur = raised.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    limit.error = errno;
    return limit;
  }
  limit.after = raised;
  return limit;
}

std::string LimitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

void LogFileLimit(logger::Logger& log, const FileLimit& limit) {
  if (limit.error != 0) {
    log.Warn(fmt::format("Could not raise the open files limit {} to the hard limit {}: {}",
                         LimitText(limit.before.rlim_cur), LimitText(limit.before.rlim_max),
                         errors::ErrnoText(limit.error)));
    return;
  }
  log.Debug(fmt::format("Open files limit: soft {} raised to the hard limit {}", LimitText(limit.before.rlim_cur),
                        LimitText(limit.after.rlim_cur)));
}

// How the process ends: its status, and what goes to standard error first.
struct Ending {
  int status = 0;
  std::string message;
};

Ending Failed(const errors::Error& err) { return Ending{1, err.Text() + "\n"}; }

// "corvath version 1.0.0 (revision 1b60939, compiler gcc 12.2.0)".
std::string VersionLine(const std::string& name) {
  const selfmetrics::BuildInfo build = selfmetrics::ThisBuild();
  return fmt::format("{} version {} (revision {}, compiler {})\n", name, build.version, build.revision,
                     build.compiler);
}

// Reads the configuration as the service would and says what would go
// wrong, one problem a line, without starting anything or asking the engine.
Ending CheckConfig(const config::Options& options, logger::Logger& log) {
  const std::string& path = options.CheckConfigPath.empty() ? options.ConfigPath : options.CheckConfigPath;
  const settings::Review review = settings::ReviewFile(path);
  std::string report;
  for (const settings::Problem& p : review.problems) {
    report += p.line > 0 ? fmt::format("{}:{}: {}\n", path, p.line, p.text) : fmt::format("{}: {}\n", path, p.text);
  }
  // What start-up would meet beyond the file's own keys: the fixed file, the
  // web configuration file.
  if (auto fixed = settings::LoadConfigFromFile(settings::kFixedConfigPath); !fixed) {
    report += fmt::format("{}: Error loading config file: {}\n", settings::kFixedConfigPath, fixed.error().Text());
  }
  const std::string& web = review.settings.server.webConfigFile;
  if (!web.empty() && !review.settings.server.failedServing) {
    httpserver::ServerOptions unused;
    if (auto ok = server::ApplyWebConfig(web, unused, log); !ok) report += fmt::format("{}: {}\n", path, ok.error().Text());
  }
  std::fputs(report.empty() ? fmt::format("{}: ok\n", path).c_str() : report.c_str(), stdout);
  return Ending{report.empty() ? 0 : 1, ""};
}

// The engine collectors the settings describe, and corvath's own families
// when they are asked for.
errors::Result<std::shared_ptr<prometheus::Collector>> NewEngineCollectors(logger::Logger& log,
                                                                          logger::Logger& collectorsLog,
                                                                          const settings::Settings& cfg,
                                                                          prometheus::GatherRegistry& promReg) {
  if (auto failed = cfg.FirstFailure(settings::Step::Engine)) return errors::Fail(*failed);
  metrics::EngineObserver observe;
  if (cfg.exporterMetrics) {
    auto work = selfmetrics::Register(promReg, metrics::KindNames());
    if (!work) return errors::Fail(work.error());
    observe = [work = *work](std::string_view kind, bool ok, double seconds) { work->Observe(kind, ok, seconds); };
  }
  return metrics::Start(cfg.engines, {.service = log, .collectors = collectorsLog}, std::move(observe));
}

// main's own set-up step: the engine collectors from the settings, then the
// server's steps, then the engine-scrape settings of the same file. A
// failure of the first two is logged here, and again by the entry.
errors::Result<> SetUp(logger::Logger& log, logger::Logger& collectorsLog, server::Server& s,
                       const settings::Settings& cfg, const config::Options& options, exporter::Registry& registry,
                       prometheus::GatherRegistry& promReg) {
  auto collectors = NewEngineCollectors(log, collectorsLog, cfg, promReg);
  if (!collectors) {
    log.Error(fmt::format("SetUp error: {}", collectors.error().Text()));
    return errors::Fail(collectors.error());
  }
  registry.Register(std::move(*collectors));
  if (auto r = s.SetUp(); !r) return r;
  config::Settings scrape;
  if (auto r = settings::Unpack(options.ConfigPath, scrape, log); !r) {
    log.Error("Failed to unpack config: " + r.error().Text());
    log.Info("Use default config");
  }
  if (const std::string& uri = options.ScrapeUri; !uri.empty()) {
    log.Info("Using command-line parameters to override configuration parameters");
    scrape.ScrapeUri = uri;
  }
  return {};
}

Ending Run(logger::Logger& log, std::string name, std::string version, config::ParseOutcome parsed,
           const FileLimit& fileLimit, std::vector<files::Descriptor> activated,
           std::shared_ptr<exporter::Registry> registry, std::shared_ptr<prometheus::GatherRegistry> promReg) {
  logger::InitDefaultLog(log);
  if (version.empty()) version = "1.0.0";
  log.Info(fmt::format("{} version: {}\n", name, version));
  if (parsed.exit) return Ending{parsed.status, std::move(parsed.message)};
  config::Options& options = parsed.options;

  config::CheckScrapeOptions(options, log);
  settings::Settings cfg = settings::Load(options.ConfigPath, log);
  if (!options.LogPath.empty()) cfg.server.logging.LogPath = options.LogPath;
  // Lives until the process ends, as the collectors that write to it.
  logger::Logger* collectorsLog = metrics::NewCollectorsLogger().release();
  // Lives until the process ends: threads that may still be running at exit
  // (the signal task, abandoned requests) keep pointing at it.
  auto* s = new server::Server(log, std::move(name), std::move(version), cfg.server, options, promReg,
                               std::move(activated));
  if (auto r = SetUp(log, *collectorsLog, *s, cfg, options, *registry, *promReg); !r) {
    log.Error(fmt::format("SetUp error: {}", r.error().Text()));
    return Failed(r.error());
  }
  // Logged once the configured level and log file are in place.
  LogFileLimit(log, fileLimit);

  auto runDone = std::make_shared<std::promise<std::optional<errors::Error>>>();
  auto ran = runDone->get_future();
  std::thread([s, &log, runDone] {
    std::optional<errors::Error> failed;
    if (auto r = s->Run(); !r) {
      log.Error(fmt::format("Run error: {}", r.error().Text()));
      failed = r.error();
    }
    s->Exit();
    runDone->set_value(std::move(failed));
  }).detach();

  s->WaitForExit();
  exec::RefuseNewCommands();
  s->Stop();
  // Serving returns as soon as the shutdown begins; waiting for it makes the
  // run task's error visible here. Bounded, so a stuck task cannot hold the
  // process.
  const bool runEnded = ran.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  log.Info("Exit exporter server completed");
  if (runEnded) {
    if (auto failed = ran.get()) return Failed(*failed);
  }
  return {};
}

}  // namespace

}  // namespace corvath

int main(int argc, char** argv) {
  // A fixed threshold: glibc otherwise raises it to the size of each large
  // block freed, so a scrape's megabyte-sized buffers come from the heap and
  // stay resident after it; mapped blocks go back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // First, so that every descriptor opened later counts against the new limit.
  const corvath::FileLimit fileLimit = corvath::RaiseOpenFilesLimit();
  // Before any thread or engine command: it edits the environment.
  auto activated = corvath::server::TakeActivatedSockets();
  // A client that goes away mid-answer must cost only its connection.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so every thread inherits the mask and only the
  // signal task receives SIGINT and SIGTERM.
  corvath::utils::BlockStopSignals();

  corvath::config::ParseOutcome parsed = corvath::config::ParseCommandLine(argc, argv);
  // Answered before anything is read or started.
  if (!parsed.exit && parsed.options.ShowVersion) {
    std::fputs(corvath::VersionLine("corvath").c_str(), stdout);
    return 0;
  }
  if (!parsed.exit && parsed.options.CheckConfig) {
    auto checkLog = corvath::logger::NewStartupLogger();
    const int status = corvath::CheckConfig(parsed.options, *checkLog).status;
    std::fflush(nullptr);
    return status;
  }

  // The program's own list of sample sources, the one collector of what the
  // metrics route serves.
  auto registry = std::make_shared<corvath::exporter::Registry>();
  auto promReg = std::make_shared<corvath::prometheus::GatherRegistry>();
  if (auto registered = corvath::exporter::RegisterPrometheus(*promReg, registry); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().what());
    std::abort();
  }
  // The service logger, held by main until the process ends and never
  // destroyed: other threads may log while the process exits.
  static corvath::logger::Logger* const serviceLog = corvath::logger::NewStartupLogger().release();
  corvath::logger::Logger& log = *serviceLog;
  if (auto loaded = corvath::settings::LoadConfigFromFile(corvath::settings::kFixedConfigPath); !loaded) {
    log.Error(fmt::format("Error loading config file: {}", loaded.error().Text()));
    return 1;
  }

  const corvath::Ending ending = corvath::Run(log, "corvath", CORVATH_VERSION, std::move(parsed), fileLimit,
                                              std::move(activated), std::move(registry), std::move(promReg));
  corvath::exec::KillAll();

  std::fputs(ending.message.c_str(), stderr);
  std::fflush(nullptr);
  // Threads may still be blocked (the signal task, a request abandoned at the
  // shutdown deadline); ending here skips joining or destroying them.
  ::_exit(ending.status);
}
