/*
 * Reads the engine's disk usage again and again on a background thread and hands the latest result
 * to callers without making them wait for a reading. A Reader fetches the engine's text, by
 * command or by request, and has it parsed into a Usage; the loop times each reading, publishes it
 * and sleeps until the next is due. The thread and its callers share the last good reading and the
 * last duration, both guarded by one mutex. A published reading is immutable and shared, so a
 * caller may go on using it while a newer one takes its place.
 */
#include "internal/metrics/diskusage/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "pkg/exec/exec.h"

namespace corvath::metrics::diskusage {
namespace {

class ToolReader final : public Reader {
 public:
  ToolReader(std::string program, std::size_t maxOutput) : program_(std::move(program)), maxOutput_(maxOutput) {}

  errors::Result<Usage> Read(const ReadLimits& limits) override {
    auto ran = exec::Run(program_, {"system", "df", "-v"},
                         exec::Options{.deadline = limits.deadline,
                                       .maxOutput = maxOutput_,
                                       .stop = limits.stop,
                                       .nice = limits.nice});
    if (!ran) return errors::Fail(errors::Wrap(ran.error(), "podman system df"));
    // A command that ran may still have failed, so its status is checked before its output is
    // parsed.
    if (auto status = ran->Status(); !status) return errors::Fail(errors::Wrap(status.error(), "podman system df"));
    return ReadVerboseTables(ran->text);
  }

 private:
  std::string program_;
  std::size_t maxOutput_;
};

class RestReader final : public Reader {
 public:
  RestReader(std::shared_ptr<restclient::Client> client, std::string target)
      : client_(std::move(client)), target_(std::move(target)) {}

  errors::Result<Usage> Read(const ReadLimits& limits) override {
    // The niceness in limits has no use here, as no command is started.
    auto answer = client_->Get(target_, restclient::RequestLimits{.deadline = limits.deadline, .stop = limits.stop});
    if (!answer) return errors::Fail(errors::Wrap(answer.error(), "GET " + target_));
    return ReadRestAnswer(*answer);
  }

 private:
  std::shared_ptr<restclient::Client> client_;
  std::string target_;
};

void Sleep(std::chrono::nanoseconds d, const std::stop_token& stop) {
  std::mutex m;
  std::unique_lock lock(m);
  // The predicate is always false, so a spurious wake-up does not end the wait: only the time
  // running out or a stop request does. Nobody else knows this mutex or condition.
  std::condition_variable_any().wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

std::unique_ptr<Reader> NewToolReader(std::string program, std::size_t maxOutput) {
  return std::make_unique<ToolReader>(std::move(program), maxOutput);
}

std::unique_ptr<Reader> NewRestReader(std::shared_ptr<restclient::Client> client, std::string target) {
  return std::make_unique<RestReader>(std::move(client), std::move(target));
}

Runner::Runner(std::unique_ptr<Reader> reader, RunnerOptions options, std::shared_ptr<clock::Clock> clock,
               logger::Logger& log)
    : reader_(std::move(reader)), options_(std::move(options)), clock_(std::move(clock)), log_(&log) {
  // Without an interval the readings would follow each other without pause.
  if (options_.interval > std::chrono::nanoseconds::zero()) {
    // Started in the constructor's body, once the other members are built, because run uses them
    // at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
}

Runner::~Runner() = default;

Latest Runner::Get() const {
  std::lock_guard lock(mu_);
  Latest latest{.reading = good_, .lastDuration = lastDuration_, .lastSuccess = std::nullopt};
  if (good_) {
    latest.lastSuccess = good_->finished;
    // With an interval of 5 minutes, a reading that ended 16 minutes ago is withheld. Only the
    // copy is reset, and lastSuccess is kept.
    if (clock_->Since(good_->finished) > 3 * options_.interval) latest.reading.reset();
  }
  return latest;
}

void Runner::run(const std::stop_token& stop) {
  auto sleep = options_.sleep ? options_.sleep : Sleep;
  while (!stop.stop_requested()) {
    const clock::TimePoint began = clock_->Now();
    readOnce(stop);
    if (stop.stop_requested()) break;
    // The next one is due an interval after this one began; one that took
    // longer is followed at once, never by several to catch up.
    const auto spent = clock_->Since(began);
    // At an interval of 60 s, a reading of 20 s is followed by a wait of 40 s; one of 90 s gives
    // -30 s, raised to 0.
    sleep(std::max(options_.interval - spent, std::chrono::nanoseconds::zero()), stop);
  }
}

void Runner::readOnce(const std::stop_token& stop) {
  const clock::TimePoint began = clock_->Now();
  // The deadline is real steady time even when clock_ is a manual one. An interval of 1 hour gives
  // 10 minutes, one of 5 minutes gives 5.
  const auto deadline = std::chrono::steady_clock::now() + std::min(options_.interval, kMaxDeadline);
  auto usage = reader_->Read(ReadLimits{.stop = stop, .deadline = deadline, .nice = options_.nice});
  const auto took = clock_->Since(began);
  if (stop.stop_requested()) return;  // cut short: says nothing of the engine
  std::shared_ptr<const Reading> reading;
  // Built before the lock is taken, so Get waits for no more than a few assignments.
  if (usage) reading = std::make_shared<const Reading>(Reading{std::move(*usage), clock_->Now()});
  {
    std::lock_guard lock(mu_);
    lastDuration_ = took;
    // A failure updates the duration alone and leaves the earlier good reading in place.
    if (reading) good_ = reading;
  }
  if (usage) {
    // Forgetting the error makes the same failure count as new after a success: failing twice,
    // succeeding and failing again logs two warnings, not three.
    lastError_.reset();
    return;
  }
  std::string text = usage.error().Text();
  if (lastError_ != text) {
    log_->Warn("Disk usage reading failed; serving the last good one until it is too old",
               {{"error", usage.error()}});
    lastError_ = std::move(text);
  }
}

}  // namespace corvath::metrics::diskusage
