#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/metrics/diskusage/diskusage.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/restclient/client.h"

// The engine's disk-usage reading walks the whole storage: it runs in the
// background at its own interval, and scrapes take the latest good one.
namespace corvath::metrics::diskusage {

// What one reading may spend.
struct ReadLimits {
  std::stop_token stop;  // requested at stop: the reading ends at once
  std::chrono::steady_clock::time_point deadline;
  int nice = 0;  // of the engine command, as the engine's other commands
};

// Where readings come from.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual errors::Result<Usage> Read(const ReadLimits& limits) = 0;
};

// `program system df -v`, its output capped at maxOutput bytes (0: none).
std::unique_ptr<Reader> NewToolReader(std::string program, std::size_t maxOutput);
// GET target (the service's system/df) on client.
std::unique_ptr<Reader> NewRestReader(std::shared_ptr<restclient::Client> client, std::string target);

// A reading that succeeded.
struct Reading {
  Usage usage;
  clock::TimePoint finished;
};

// What a scrape may serve.
struct Latest {
  // The latest good reading, unless it is older than three intervals.
  std::shared_ptr<const Reading> reading;
  // How long the last reading took, good or not; unset before the first ended.
  std::optional<std::chrono::nanoseconds> lastDuration;
  // When the last good reading ended; unset before the first.
  std::optional<clock::TimePoint> lastSuccess;
};

struct RunnerOptions {
  std::chrono::nanoseconds interval{};  // 0 or below: nothing is read
  int nice = 0;
  // Waits d or until stop is requested; the default sleeps. Tests pass
  // their own to move a manual clock instead.
  std::function<void(std::chrono::nanoseconds d, const std::stop_token& stop)> sleep{};
};

// A reading at once, then one every interval after the last one began, on a
// thread of its own, one at a time. Each has the interval as its deadline,
// at most ten minutes. A failed reading is logged when its error differs
// from the last one and keeps the last good reading served until that is
// too old. Stopped (the reading's child killed) and joined when destroyed.
class Runner {
 public:
  Runner(std::unique_ptr<Reader> reader, RunnerOptions options, std::shared_ptr<clock::Clock> clock,
         logger::Logger& log);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Latest Get() const;

  static constexpr std::chrono::nanoseconds kMaxDeadline = std::chrono::minutes(10);

 private:
  void run(const std::stop_token& stop);
  void readOnce(const std::stop_token& stop);

  const std::unique_ptr<Reader> reader_;
  const RunnerOptions options_;
  const std::shared_ptr<clock::Clock> clock_;
  logger::Logger* log_;

  mutable std::mutex mu_;
  std::shared_ptr<const Reading> good_;
  std::optional<std::chrono::nanoseconds> lastDuration_;
  std::optional<std::string> lastError_;  // the runner's thread alone

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace corvath::metrics::diskusage
