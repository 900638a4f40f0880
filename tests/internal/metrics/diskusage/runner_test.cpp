/*
 * Exercises the background disk usage runner and the two readers it can take, one starting a tool
 * and one asking a REST service. The scheduling tests replace time twice over: a manual clock
 * gives the age and duration of readings, and Steps holds the runner's thread in its sleep until
 * the test releases it. A scripted reader supplies the results there, so each test moves the
 * clock, releases one sleep and awaits the next before looking at what is served. The reader tests
 * use real processes and unix sockets with real deadlines, and the two stop tests destroy a runner
 * while its reading is still in progress.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/metrics/diskusage/runner.h"
#include "pkg/restclient/unix_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/process.h"

namespace corvath::metrics::diskusage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The runner's sleeps, let go one at a time by the test. While the runner
// waits here the test may move the clock and look at what it serves.
class Steps {
 public:
  // Called on the runner's thread. The wait also ends when stop is requested, so a runner
  // destroyed while it sleeps here can finish without a Release.
  void Sleep(std::chrono::nanoseconds d, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    asked_.push_back(d);
    ++sleeping_;
    cv_.notify_all();
    // Both counters run from the start of the test: the third sleep ends once three releases have
    // been given. A Release given early is kept, and lets the matching sleep pass at once.
    cv_.wait(lock, stop, [&] { return released_ >= sleeping_; });
  }

  // Waits until the runner sleeps for the n-th time (from 1) and gives the span it asked for.
  std::chrono::nanoseconds Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ >= n; });
    // asked_ grows in the same locked step as sleeping_, so entry n - 1 exists once the wait is
    // over, even if the runner has slept again since.
    return asked_[n - 1];
  }

  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

  // The sleep function keeps a pointer to this object, so Steps has to outlive the runner. The
  // tests declare it first, which makes it the later one destroyed.
  RunnerOptions Options(std::chrono::nanoseconds interval, int nice = 0) {
    return RunnerOptions{.interval = interval,
                         .nice = nice,
                         .sleep = [this](std::chrono::nanoseconds d, const std::stop_token& stop) { Sleep(d, stop); }};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> asked_;
  size_t sleeping_ = 0;
  size_t released_ = 0;
};

Usage OneVolume(int64_t size) {
  Usage u;
  u.Volumes.push_back(Volume{.Name = "data", .Size = size});
  return u;
}

// Answers from a script, one entry a reading (the last one again when it
// runs out); each reading moves the clock by took.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::vector<errors::Result<Usage>> script, testsupport::ManualClock& clock,
                 std::chrono::nanoseconds took = 0ns)
      : script_(std::move(script)), clock_(clock), took_(took) {}

  // Runs on the runner's thread while the test may call Limits, hence the lock. The clock moves
  // before the answer is returned, so the runner sees took as the length of the reading.
  errors::Result<Usage> Read(const ReadLimits& limits) override {
    std::lock_guard lock(mu_);
    limits_.push_back(limits);
    clock_.Advance(took_);
    // With two entries, calls 0, 1, 2 and 3 give entries 0, 1, 1 and 1. The script needs at least
    // one entry, because size() - 1 would wrap round on an empty one.
    return script_[std::min(calls_++, script_.size() - 1)];
  }

  std::vector<ReadLimits> Limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  std::mutex mu_;
  std::vector<errors::Result<Usage>> script_;
  // Held by reference: the clock has to live as long as the reader, which the runner owns.
  testsupport::ManualClock& clock_;
  std::chrono::nanoseconds took_;
  size_t calls_ = 0;
  std::vector<ReadLimits> limits_;
};

errors::Result<Usage> Failure(std::string text) { return errors::Fail(std::move(text)); }

// Gives nullopt when the runner serves no reading, which keeps "too old" apart from a volume of
// size 0.
std::optional<int64_t> ServedSize(const Runner& runner) {
  auto latest = runner.Get();
  if (!latest.reading) return std::nullopt;
  return latest.reading->usage.Volumes.at(0).Size;
}

TEST(DiskUsageRunner, ServesTheLastGoodReadingUntilItIsThreeIntervalsOld) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture logs;
  auto log = logs.MakeLogger();
  Steps steps;
  auto reader = std::make_unique<ScriptedReader>(
      std::vector<errors::Result<Usage>>{OneVolume(5000000), Failure("exit status 125")}, *clock);
  Runner runner(std::move(reader), steps.Options(10min), clock, log);

  // The first sleep comes after the first reading, so once Await(1) returns the good reading is
  // already being served.
  EXPECT_EQ(steps.Await(1), 10min);
  const auto firstEnded = clock->Now();
  EXPECT_EQ(ServedSize(runner), 5000000);
  for (size_t n = 2; n <= 4; ++n) {  // failed readings at 10, 20 and 30 minutes
    // The clock moves while the runner is held in its sleep, so the next reading takes place at
    // the new time. Await(n) then returns after that reading has been dealt with.
    clock->Advance(10min);
    steps.Release();
    steps.Await(n);
    EXPECT_EQ(ServedSize(runner), 5000000) << "after " << n - 1 << " intervals";
  }
  // At exactly 30 minutes the reading was still served; one nanosecond more puts it past the
  // limit. The time of the last success stays known after the reading itself is withdrawn.
  clock->Advance(1ns);
  auto latest = runner.Get();
  EXPECT_FALSE(latest.reading) << "older than three intervals";
  ASSERT_TRUE(latest.lastSuccess);
  EXPECT_EQ(latest.lastSuccess->wall, firstEnded.wall);
  EXPECT_EQ(latest.lastDuration, 0ns);
}

TEST(DiskUsageRunner, LogsAFailureOnlyWhenTheErrorChanges) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture logs;
  auto log = logs.MakeLogger();
  Steps steps;
  auto reader = std::make_unique<ScriptedReader>(
      std::vector<errors::Result<Usage>>{OneVolume(1), Failure("A"), Failure("A"), Failure("B"), Failure("B"),
                                         OneVolume(2), Failure("B"), Failure("B")},
      *clock);
  Runner runner(std::move(reader), steps.Options(1min), clock, log);
  // Seven releases after the first reading make eight readings, one for each script entry. The
  // last sleep is left unreleased, so no ninth reading can add to the log.
  for (size_t n = 1; n < 8; ++n) {
    steps.Await(n);
    clock->Advance(1min);
    steps.Release();
  }
  steps.Await(8);
  std::vector<std::string> errors;
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.level, logger::Level::Warning);
    const auto* field = testsupport::FindField(e, "error");
    ASSERT_NE(field, nullptr);
    errors.push_back(std::get<errors::Error>(*field).Text());
  }
  // The second B comes from the seventh reading: the success before it cleared the remembered
  // error, so the same text counts as new. The eighth repeats it and adds nothing.
  EXPECT_THAT(errors, ElementsAre("A", "B", "B"));
  // The sixth reading ended at minute 5 and the clock stands at minute 7, so its value is two
  // intervals old and still served.
  EXPECT_EQ(ServedSize(runner), 2);
}

TEST(DiskUsageRunner, ReadsAtTheIntervalWithItsDeadlineAndNeverCatchesUp) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture logs;
  auto log = logs.MakeLogger();
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds took;
    std::chrono::nanoseconds sleep;     // asked for after the reading
    std::chrono::nanoseconds deadline;  // after the reading began
  } cases[] = {
      {10min, 3min, 7min, 10min},
      {1h, 2min, 58min, 10min},  // the deadline is at most ten minutes
      {30s, 95s, 0ns, 30s},      // overran: the next one at once, only one
  };
  for (const auto& c : cases) {
    Steps steps;
    auto reader = std::make_unique<ScriptedReader>(std::vector<errors::Result<Usage>>{OneVolume(1)}, *clock, c.took);
    // The runner takes ownership of the reader; this pointer stays good while the runner lives.
    auto* seen = reader.get();
    // Deadlines are on the real steady clock, not the manual one, so the exact value can't be
    // known. Times taken before the runner starts and after its second reading bound it from both
    // sides.
    const auto before = std::chrono::steady_clock::now();
    Runner runner(std::move(reader), steps.Options(c.interval, 7), clock, log);
    EXPECT_EQ(steps.Await(1), c.sleep);
    steps.Release();
    EXPECT_EQ(steps.Await(2), c.sleep);
    const auto after = std::chrono::steady_clock::now();
    auto limits = seen->Limits();
    // In the last case 95 seconds span three whole intervals of 30, yet each release still brings
    // a single reading.
    ASSERT_EQ(limits.size(), 2u) << "one reading a sleep";
    EXPECT_EQ(limits[0].nice, 7);
    EXPECT_GE(limits[0].deadline, before + c.deadline);
    EXPECT_LE(limits[0].deadline, after + c.deadline);
    EXPECT_EQ(runner.Get().lastDuration, c.took);
  }
}

// A program standing in for the engine tool: it notes its arguments and pid,
// then prints what body says.
std::string FakeTool(const std::string& dir, const std::string& body) {
  // The script writes $$, the shell's own pid. A body that starts with exec keeps that pid for the
  // program it runs, so killing it leaves no child behind.
  const std::string path = dir + "/podman";
  testsupport::WriteFile(path,
                         "#!/bin/sh\necho \"$@\" > " + dir + "/args\necho $$ > " + dir + "/pid\n" + body + "\n", 0755);
  return path;
}

TEST(DiskUsageRunner, TheToolReaderReadsTheTablesOfSystemDf) {
  const std::string dir = testsupport::MakeTempDir();
  auto reader = NewToolReader(FakeTool(dir, "cat " CORVATH_FIXTURES "/diskusage/system_df_-v.txt"), 0);
  auto usage = reader->Read(ReadLimits{.stop = {}, .deadline = std::chrono::steady_clock::now() + 30s});
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(usage->Volumes.at(0).Size, 5000000);
  // The script echoes its arguments joined by spaces, so this pins the whole command line the
  // reader passes.
  EXPECT_EQ(testsupport::ReadFile(dir + "/args"), "system df -v\n");

  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } failing[] = {
      {"exit status", "exit 125", "podman system df: exit status 125"},
      {"unreadable", "echo nonsense", "unreadable disk usage: line 1: outside the tables"},
      {"past the deadline", "exec sleep 60", "podman system df: "},
  };
  // The three fail at different points: the tool's exit status, the parsing of output from a tool
  // that succeeded, and the 300ms deadline cutting off a 60 second sleep.
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto failed = NewToolReader(FakeTool(dir, c.body), 0)
                      ->Read(ReadLimits{.stop = {}, .deadline = std::chrono::steady_clock::now() + 300ms});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Text(), HasSubstr(c.error));
  }
}

TEST(DiskUsageRunner, StopKillsTheReadingInFlight) {
  const std::string dir = testsupport::MakeTempDir();
  auto clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture logs;
  auto log = logs.MakeLogger();
  pid_t child = 0;
  {
    // An hour's interval: the reading's own deadline is ten minutes away.
    Runner runner(NewToolReader(FakeTool(dir, "exec sleep 3600"), 0), RunnerOptions{.interval = 1h}, clock, log);
    // Waits up to about ten seconds for the tool to start. The shell creates the pid file before
    // writing to it; a read from an empty file fails and leaves child at 0, so the loop goes on.
    for (int i = 0; i < 1000 && child == 0; ++i) {
      std::ifstream in(dir + "/pid");
      if (!(in >> child)) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child, 0) << "the tool never started";
    // Signal 0 delivers nothing and just tests that the process exists. A killed child not yet
    // waited for would still pass, so the opposite check after the block also proves the reaping.
    ASSERT_EQ(::kill(child, 0), 0);
  }
  // Destroyed: the child was killed and reaped, and a stopped reading is no failure.
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_TRUE(logs.Entries().empty());
}

constexpr char kTarget[] = "/v4.0.0/libpod/system/df";

TEST(DiskUsageRunner, TheRestReaderReadsTheServicesAnswer) {
  const std::string sock = testsupport::MakeTempDir() + "/api.sock";
  const std::string answer = testsupport::ReadFile(CORVATH_FIXTURES "/diskusage/rest_system_df.json");
  testsupport::UnixServer server(sock, [&](const std::string& target) -> testsupport::Reply {
    // Answers 404 to all but the exact target, which is how the misspelt path further down gets
    // its error.
    if (target != kTarget) return {testsupport::Answer(404, "Not Found", "{}")};
    return {testsupport::ChunkedAnswer(answer, 2048)};
  });
  auto client = std::make_shared<restclient::Client>(sock, restclient::Options{});
  auto usage = NewRestReader(client, kTarget)->Read(ReadLimits{.stop = {}, .deadline = std::chrono::steady_clock::now() + 30s});
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_TRUE(usage->Exact);
  EXPECT_EQ(usage->Volumes.at(0).Size, 5000000);

  auto missing = NewRestReader(client, "/v4.0.0/libpod/system/dff")
                     ->Read(ReadLimits{.stop = {}, .deadline = std::chrono::steady_clock::now() + 30s});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), testing::StartsWith("GET /v4.0.0/libpod/system/dff: "));
  // The error keeps its kind beneath the added text, so callers can still tell a missing endpoint
  // from other failures.
  EXPECT_TRUE(errors::Is(missing.error(), restclient::ErrNotFound()));
}

TEST(DiskUsageRunner, StopEndsARequestTheServiceNeverAnswers) {
  const std::string sock = testsupport::MakeTempDir() + "/api.sock";
  std::atomic<int> asked = 0;
  testsupport::UnixServer server(sock, [&](const std::string&) -> testsupport::Reply {
    ++asked;
    return {.bytes = "", .hang = true};
  });
  auto clock = std::make_shared<testsupport::ManualClock>();
  testsupport::LogCapture logs;
  auto log = logs.MakeLogger();
  {
    // Time-out and interval are both an hour, so a quick end to the block has to come from the
    // stop. The loop below waits until the service was asked, so that the stop meets a request in
    // flight.
    auto client = std::make_shared<restclient::Client>(sock, restclient::Options{.timeout = 1h});
    Runner runner(NewRestReader(client, kTarget), RunnerOptions{.interval = 1h}, clock, log);
    while (asked == 0) std::this_thread::sleep_for(10ms);
  }
  // Still one: the stopped request was not tried again.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(logs.Entries().empty());
}

}  // namespace
}  // namespace corvath::metrics::diskusage
