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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/engines/start.h"
#include "internal/metrics/podman.h"
#include "internal/metrics/selection.h"
#include "internal/selfmetrics/selfmetrics.h"
#include "internal/server/activation.h"
#include "internal/server/server.h"
#include "pkg/errors/errors.h"
#include "pkg/exec/exec.h"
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

Ending Run(logger::Logger& log, std::string name, std::string version, int argc, char** argv,
           const FileLimit& fileLimit, std::vector<files::Descriptor> activated,
           std::shared_ptr<exporter::Registry> registry, std::shared_ptr<prometheus::GatherRegistry> promReg) {
  logger::InitDefaultLog(log);
  if (version.empty()) version = "1.0.0";

  // Lives until the process ends: threads that may still be running at exit
  // (the signal task, abandoned requests) keep pointing at it.
  auto* s = new server::Server(log);
  s->Name = std::move(name);
  s->Version = std::move(version);
  s->CommonConfig = exporter::kDefaultConfig;
  s->promReg = std::move(promReg);
  s->ExitSignal = std::make_shared<server::ExitSignal>();
  s->ActivatedSockets = std::move(activated);
  // Lives until the process ends, as the collectors that write to it.
  logger::Logger* collectorsLog = metrics::NewCollectorsLogger().release();
  s->Kinds.all = metrics::KindNames();
  s->StartEngine = [s, &log, registry = std::move(registry), collectorsLog,
                    promReg = s->promReg](const exporter::Config& cfg) -> errors::Result<> {
    metrics::EngineObserver observe;
    if (cfg.ExporterMetrics) {
      auto work = selfmetrics::Register(*promReg, metrics::KindNames());
      if (!work) return errors::Fail(work.error());
      observe = [work = *work](std::string_view kind, bool ok, double seconds) { work->Observe(kind, ok, seconds); };
    }
    auto collector = metrics::Start(cfg, {.service = log, .collectors = *collectorsLog}, std::move(observe));
    if (!collector) return errors::Fail(collector.error());
    // Read by Start already: it cannot fail here.
    if (auto selection = metrics::ReadSelection(cfg)) s->Kinds.off = std::move(selection->disabledKinds);
    registry->Register(std::move(*collector));
    return {};
  };

  log.Info(fmt::format("{} version: {}\n", s->Name, s->Version));

  config::ParseOutcome parsed = config::ParseCommandLine(argc, argv);
  if (parsed.exit) return Ending{parsed.status, std::move(parsed.message)};
  if (auto r = s->SetUp(std::move(parsed.options)); !r) {
    log.Error(fmt::format("SetUp error: {}", r.error().Text()));
    return Failed(r.error());
  }
  // Logged once the configured level and log file are in place.
  LogFileLimit(log, fileLimit);

  auto runDone = std::make_shared<std::promise<void>>();
  std::future<void> ran = runDone->get_future();
  std::thread([s, runDone] {
    if (auto r = s->Run(); !r) {
      s->Log.Error(fmt::format("Run error: {}", r.error().Text()));
      s->Error = r.error();
    }
    s->Exit();
    runDone->set_value();
  }).detach();

  s->ExitSignal->Wait();
  exec::RefuseNewCommands();
  s->Stop();
  // Serving returns as soon as the shutdown begins; waiting for it makes the
  // run task's Error visible here. Bounded, so a stuck task cannot hold the
  // process.
  const bool runEnded = ran.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  log.Info("Exit exporter server completed");
  if (runEnded && s->Error) return Failed(*s->Error);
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
  if (auto loaded = corvath::metrics::Init(); !loaded) {
    log.Error(fmt::format("Error loading config file: {}", loaded.error().Text()));
    return 1;
  }

  const corvath::Ending ending =
      corvath::Run(log, "corvath", CORVATH_VERSION, argc, argv, fileLimit, std::move(activated), std::move(registry),
                   std::move(promReg));
  corvath::exec::KillAll();

  std::fputs(ending.message.c_str(), stderr);
  std::fflush(nullptr);
  // Threads may still be blocked (the signal task, a request abandoned at the
  // shutdown deadline); ending here skips joining or destroying them.
  ::_exit(ending.status);
}
