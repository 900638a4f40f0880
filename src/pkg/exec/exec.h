#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/budget/budget.h"
#include "pkg/errors/errors.h"

namespace corvath::exec {

struct Options {
  // The child is killed (with its process group) when the earlier of the
  // two has passed.
  std::optional<std::chrono::nanoseconds> timeout{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // The largest standard output accepted; 0 accepts any size. Beyond it
  // the child is killed and nothing of its output is kept.
  std::size_t maxOutput = 0;
  // Set: the output being read also draws on this budget, by the memory it
  // reserves, shared with every other reader of engine answers; a run whose
  // output would pass it is killed and fails like one beyond maxOutput, and
  // what it drew is given back however the run ends. The budget must
  // outlive the run.
  budget::MemoryBudget* budget = nullptr;
  // Once requested the child is killed as at the deadline; a run asked for
  // after the request does not start.
  std::stop_token stop{};
  // Above 0 the calling thread's niceness is raised to at least this before
  // the child starts, and the child inherits it. Without privilege a thread
  // cannot lower it again, so give it only to threads that run such work.
  int nice = 0;
};

// A program that ran to its end.
struct Output {
  std::string text;  // the whole standard output
  int exitStatus = 0;

  // Fails with "exit status N" unless the program exited with 0.
  [[nodiscard]] errors::Result<> Status() const;
};

// Runs program (a path, or a name looked up in PATH) with args and gives back
// its standard output with its exit status. Standard error goes to
// /dev/null, standard input reads /dev/null, no other descriptor of ours
// reaches the child, and the child inherits the environment. The child is
// always reaped (a child that a kill cannot end is reaped in the background
// rather than holding the caller). Fails when the program cannot start
// (the platform's description), when it was killed or died of a signal
// ("signal: killed" or the signal's name), when its output could not be
// read, or when the output passed options.maxOutput. A child that ended
// while something it started still holds its output open has its process
// group killed, and the run fails as killed: its output may be incomplete.
[[nodiscard]] errors::Result<Output> Run(const std::string& program, const std::vector<std::string>& args,
                                         const Options& options);

// The same, for callers that want only the output of a successful run: an
// exit status other than 0 fails with "exit status N".
[[nodiscard]] errors::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                              std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// How a long-lived child is followed (RunLines).
struct LineOptions {
  // The longest line accepted, its newline aside; 0 accepts any. A longer
  // one kills the child and fails the run naming the limit.
  std::size_t maxLine = 0;
  // Once requested the child is killed and the run fails as killed.
  std::stop_token stop{};
  // Set: called after every quiet spell of this length while the child runs.
  std::optional<std::chrono::milliseconds> idleTick{};
  std::function<void()> onIdle{};
};

// Runs program with args as Run does, for a child that runs long: each line
// of its standard output, without its newline, goes to onLine as soon as it
// is whole. Gives back the exit status once the child ended by itself (a
// last line without a newline is handed on first). Nothing of the output is
// kept beyond the line being read.
[[nodiscard]] errors::Result<int> RunLines(const std::string& program, const std::vector<std::string>& args,
                                           const LineOptions& options,
                                           const std::function<void(std::string_view line)>& onLine);

// From now on Run starts nothing and fails at once; commands already running
// go on. Called when the stop begins.
void RefuseNewCommands();

// Refuses new commands, kills every child Run is still waiting for with its
// process group, and waits up to reapWait for them to be reaped. Called when
// the process ends, so that no engine command outlives the service.
void KillAll(std::chrono::milliseconds reapWait = std::chrono::seconds(1));

}  // namespace corvath::exec
