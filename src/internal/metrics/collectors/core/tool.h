#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "pkg/budget/budget.h"
#include "pkg/errors/errors.h"
#include "pkg/exec/exec.h"

namespace corvath::metrics::core {

// Every engine command gets this deadline.
inline constexpr std::chrono::seconds kEngineTimeout{30};
// The largest answer accepted from one engine command unless configured.
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{64} << 20;

// Told of every engine command or request as it ends: whether it succeeded
// and how long it took, in seconds. Called from any thread.
using WorkObserver = std::function<void(bool ok, double seconds)>;

// The engine's command-line tool as the configuration names it: which
// program runs, how long one command may take and how much it may print.
class Tool {
 public:
  // budget, when given, bounds the output of all the engine's commands in
  // flight together, beside maxOutput for each one.
  explicit Tool(std::string path, std::chrono::nanoseconds timeout = kEngineTimeout,
                std::size_t maxOutput = kDefaultMaxOutput, int nice = 0,
                std::shared_ptr<budget::MemoryBudget> budget = nullptr)
      : path_(std::move(path)), timeout_(timeout), maxOutput_(maxOutput), nice_(nice), budget_(std::move(budget)) {}

  // Runs the tool with args within the scrape's bounds; output and exit
  // status together.
  [[nodiscard]] errors::Result<exec::Output> Run(const std::vector<std::string>& args, const ScrapeContext& ctx) const;
  // The output of a run that exited with 0.
  [[nodiscard]] errors::Result<std::string> Output(const std::vector<std::string>& args,
                                                   const ScrapeContext& ctx) const;

  const std::string& Path() const { return path_; }
  // Every later command is told to observe (success: it ran and exited 0).
  void ObserveWith(WorkObserver observe) { observe_ = std::move(observe); }

 private:
  std::string path_;
  std::chrono::nanoseconds timeout_;
  std::size_t maxOutput_;
  int nice_;
  std::shared_ptr<budget::MemoryBudget> budget_;
  WorkObserver observe_;
};

// Whether id may go to the tool as an argument: one that begins with "-"
// would be read as an option.
inline bool SafeToPass(std::string_view id) { return !id.starts_with('-'); }

// The tool reading shared by the kinds that are one listing: runs args,
// wraps a failure as "failed to execute podman <command> command", reads the
// output with read and wraps a read failure as "failed to parse <kind> output".
template <typename Read>
auto ReadListing(const Tool& tool, const ScrapeContext& ctx, const std::vector<std::string>& args,
                 std::string_view command, std::string_view kind, Read&& read)
    -> decltype(read(std::string_view())) {
  auto output = tool.Output(args, ctx);
  if (!output) {
    return errors::Fail(errors::Wrap(output.error(), "failed to execute podman " + std::string(command) + " command"));
  }
  auto status = read(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse " + std::string(kind) + " output"));
  return status;
}

// As above, read with parser.Parse.
template <typename Parser>
auto ReadListing(const Tool& tool, const ScrapeContext& ctx, const std::vector<std::string>& args,
                 std::string_view command, std::string_view kind, const Parser& parser)
    -> decltype(parser.Parse(std::string_view())) {
  return ReadListing(tool, ctx, args, command, kind, [&](std::string_view output) { return parser.Parse(output); });
}

}  // namespace corvath::metrics::core
