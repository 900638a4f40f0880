#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/podman.h"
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

void LogFileLimit(const FileLimit& limit) {
  auto& log = logger::StandardLogger();
  if (limit.error != 0) {
    log.Warn(fmt::format("Could not raise the open files limit {} to the hard limit {}: {}",
                         LimitText(limit.before.rlim_cur), LimitText(limit.before.rlim_max),
                         errors::ErrnoText(limit.error)));
    return;
  }
  log.Debug(fmt::format("Open files limit: soft {} raised to the hard limit {}", LimitText(limit.before.rlim_cur),
                        LimitText(limit.after.rlim_cur)));
}

}  // namespace

errors::Result<> Run(std::string name, std::string version, int argc, char** argv, const FileLimit& fileLimit) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";

  // Lives until the process ends: threads that may still be running at exit
  // (the signal task, abandoned requests) keep pointing at it.
  auto* s = new server::Server();
  s->Name = std::move(name);
  s->Version = std::move(version);
  s->CommonConfig = exporter::kDefaultConfig;
  s->promReg = std::make_shared<prometheus::GatherRegistry>();
  s->ExitSignal = std::make_shared<server::ExitSignal>();
  // Lives until the process ends, as the collectors that write to it.
  logger::Logger* collectorsLog = metrics::NewCollectorsLogger().release();
  s->StartEngine = [collectorsLog](const exporter::Config& cfg) -> errors::Result<> {
    auto collector = metrics::Start(cfg, {.service = logger::StandardLogger(), .collectors = *collectorsLog});
    if (!collector) return errors::Fail(collector.error());
    exporter::DefaultRegistry().Register(std::move(*collector));
    return {};
  };

  auto& log = logger::StandardLogger();
  log.Info(fmt::format("{} version: {}\n", s->Name, s->Version));

  if (auto r = s->SetUp(argc, argv); !r) {
    log.Error(fmt::format("SetUp error: {}", r.error().Text()));
    return r;
  }
  // Logged once the configured level and log file are in place.
  LogFileLimit(fileLimit);

  auto runDone = std::make_shared<std::promise<void>>();
  std::future<void> ran = runDone->get_future();
  std::thread([s, runDone] {
    if (auto r = s->Run(); !r) {
      logger::StandardLogger().Error(fmt::format("Run error: {}", r.error().Text()));
      s->Error = r.error();
    }
    s->Exit();
    runDone->set_value();
  }).detach();

  s->ExitSignal->Wait();
  s->Stop();
  // Serving returns as soon as the shutdown begins; waiting for it makes the
  // run task's Error visible here. Bounded, so a stuck task cannot hold the
  // process.
  const bool runEnded = ran.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  log.Info("Exit exporter server completed");
  if (runEnded && s->Error) return errors::Fail(*s->Error);
  return {};
}

}  // namespace corvath

int main(int argc, char** argv) {
  // A fixed threshold: glibc otherwise raises it to the size of each large
  // block freed, so a scrape's megabyte-sized buffers come from the heap and
  // stay resident after it; mapped blocks go back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // First, so that every descriptor opened later counts against the new limit.
  const corvath::FileLimit fileLimit = corvath::RaiseOpenFilesLimit();
  // A client that goes away mid-answer must cost only its connection.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so every thread inherits the mask and only the
  // signal task receives SIGINT and SIGTERM.
  corvath::utils::BlockStopSignals();

  corvath::config::InitFlags(argv[0]);
  corvath::exporter::InitFlags();
  corvath::exporter::InitDefaultRegistry();
  if (auto loaded = corvath::metrics::Init(); !loaded) {
    corvath::logger::StandardLogger().Error(fmt::format("Error loading config file: {}", loaded.error().Text()));
    return 1;
  }
  corvath::server::InitFlags();

  auto result = corvath::Run("corvath", CORVATH_VERSION, argc, argv, fileLimit);
  corvath::exec::KillAll();

  int status = 0;
  if (!result) {
    std::fputs((result.error().Text() + "\n").c_str(), stderr);
    status = 1;
  }
  std::fflush(nullptr);
  // Threads may still be blocked (the signal task, a request abandoned at the
  // shutdown deadline); ending here skips joining or destroying them.
  ::_exit(status);
}
