#include "pkg/utils/signal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace corvath::utils {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleSignals(const std::function<void()>& callback, logger::Logger& log) {
  // The signals stay blocked everywhere (BlockStopSignals), so a pending one
  // waits here for us; after the first one they stay blocked and pending, so
  // a second signal during the stop sequence changes nothing.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  for (int rc; (rc = sigwait(&set, &sig)) != 0;) {
    if (rc != EINTR) return;
  }
  log.Info(fmt::format("service received signal: {}", SignalName(sig)));
  callback();
}

}  // namespace corvath::utils
