#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/collectors/core/inspection.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/util.h"
#include "internal/metrics/collectors/core/work.h"
#include "pkg/budget/budget.h"
#include "pkg/errors/errors.h"
#include "pkg/exec/exec.h"

namespace corvath::metrics::tool {

using core::kDefaultMaxOutput;
using core::kEngineTimeout;
using core::ScrapeContext;
using core::WorkObserver;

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
  exec::Options OptionsFor(const ScrapeContext& ctx) const;
  void Observe(const errors::Result<exec::Output>& ran, std::chrono::steady_clock::time_point start) const;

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

// The tool reading shared by the kinds that are one listing: output is what
// the listing command gave. A failed command is wrapped as "failed to
// execute podman <command> command"; read turns the output into records and
// a read failure is wrapped as "failed to parse <kind> output". The caller
// runs the command, so the listing's path to the engine is no deeper.
template <typename Read>
auto ReadListing(errors::Result<std::string> output, std::string_view command, std::string_view kind, Read&& read)
    -> decltype(read(std::string_view())) {
  if (!output) {
    return errors::Fail(errors::Wrap(output.error(), "failed to execute podman " + std::string(command) + " command"));
  }
  auto status = read(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse " + std::string(kind) + " output"));
  return status;
}

// The tool command that lists a kind: its arguments, the command as errors
// name it ("network ls") and the kind ("network").
struct ToolListing {
  std::vector<std::string> args;
  std::string_view command;
  std::string_view kind;
};

// A kind that is one listing, read from the tool: the command, then parser
// turns its output into records.
template <typename Parser>
using ParsedBy = typename decltype(std::declval<const Parser&>().Parse(std::string_view()))::value_type;

template <typename Parser, typename Status = ParsedBy<Parser>>
class ToolListingSource final : public core::Source<Status> {
 public:
  ToolListingSource(Tool tool, ToolListing listing, std::shared_ptr<const Parser> parser)
      : tool_(std::move(tool)), listing_(std::move(listing)), parser_(std::move(parser)) {}

  errors::Result<Status> Read(const ScrapeContext& ctx) const override {
    return ReadListing(tool_.Output(listing_.args, ctx), listing_.command, listing_.kind,
                       [this](std::string_view output) { return parser_->Parse(output); });
  }

 private:
  Tool tool_;
  ToolListing listing_;
  std::shared_ptr<const Parser> parser_;
};

// The source of a kind that is one listing: tool runs listing, parser reads
// its output.
template <typename Parser>
auto NewListingSource(Tool tool, ToolListing listing, std::shared_ptr<const Parser> parser) {
  return std::shared_ptr<const core::Source<ParsedBy<Parser>>>(
      std::make_shared<ToolListingSource<Parser>>(std::move(tool), std::move(listing), std::move(parser)));
}

// One tool command per record: command followed by its ID; read(parser,
// output, record) fills the record.
template <typename Record, typename Read>
std::vector<core::Inspection> InspectEach(const Tool& tool, const ScrapeContext& ctx, const std::vector<std::string>& command,
                                    std::vector<Record>& records, core::JSONParser& parser, Read&& read) {
  std::vector<core::Inspection> inspections(records.size());
  std::vector<std::string> args = command;
  args.emplace_back();
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& record = records[i];
    if (!SafeToPass(record.ID)) {
      inspections[i].outcome = core::Inspected::Unsafe;
      continue;
    }
    args.back() = record.ID;
    auto output = tool.Output(args, ctx);
    if (!output) {
      inspections[i] = {core::Inspected::Failed, output.error()};
    } else if (auto r = read(parser, *output, record); !r) {
      inspections[i] = {core::Inspected::Unreadable, r.error()};
    }
  }
  return inspections;
}

// Tool commands of command followed by the IDs, in chunks; merge(parser,
// output, records) fills the records a chunk's output describes and gives
// back which it found. A record missing from its chunk's output went away.
template <typename Record, typename Merge>
std::vector<core::Inspection> InspectInChunks(const Tool& tool, const ScrapeContext& ctx,
                                        const std::vector<std::string>& command, std::vector<Record>& records,
                                        core::JSONParser& parser, Merge&& merge) {
  std::vector<core::Inspection> inspections(records.size());
  std::vector<std::size_t> asked;  // the record of each ID, in order
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!SafeToPass(records[i].ID)) {
      inspections[i].outcome = core::Inspected::Unsafe;
      continue;
    }
    asked.push_back(i);
    ids.push_back(records[i].ID);
  }
  std::size_t next = 0;
  for (auto& chunk : core::InspectChunks(ids, core::kChunkIDs, core::kChunkBytes)) {
    const std::size_t count = chunk.size();
    chunk.insert(chunk.begin(), command.begin(), command.end());
    // A record that went away makes the command fail while it still prints
    // the others, so the output counts whatever the exit status.
    auto ran = tool.Run(chunk, ctx);
    // merge sees the chunk's records only: given all of them, each chunk
    // would cost as much as all records, and a scrape the square of them.
    // They stay in place: the statistics may be read into them meanwhile.
    std::vector<Record*> part;
    part.reserve(count);
    for (std::size_t k = 0; k < count; ++k) part.push_back(&records[asked[next + k]]);
    auto merged = ran ? merge(parser, ran->text, std::span<Record* const>(part))
                      : errors::Result<std::vector<bool>>(errors::Fail(ran.error()));
    for (std::size_t k = 0; k < count; ++k) {
      core::Inspection& inspection = inspections[asked[next++]];
      if (!ran) {
        inspection = {core::Inspected::Failed, ran.error()};
      } else if (!merged) {
        inspection = {core::Inspected::BatchUnreadable, merged.error()};
      } else if (!(*merged)[k]) {
        inspection = {core::Inspected::Gone, ran->exitStatus != 0 ? ran->Status().error()
                                                            : errors::Error::New("not in the inspect output")};
      }
    }
  }
  return inspections;
}

}  // namespace corvath::metrics::tool
