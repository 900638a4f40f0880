#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/tool.h"
#include "internal/metrics/collectors/core/util.h"
#include "pkg/errors/errors.h"

// The kinds that are a listing followed by an inspection of each listed
// record (containers, pods): how the inspections are run, from the tool or
// the REST service, and what becomes of the records whose inspection failed.
namespace corvath::metrics::core {

// How one record's inspection ended.
enum class Inspected : unsigned char {
  Found,            // read into the record
  Failed,           // no answer: the command or the request failed
  Unreadable,       // the record's own answer could not be read
  BatchUnreadable,  // the answer of the batch it was asked in could not be read
  Gone,             // the engine no longer knows it
  Unsafe,           // its ID would pass as an option, so it was never asked
};

struct Inspection {
  Inspected outcome = Inspected::Found;
  std::optional<errors::Error> error;  // why, unless Found or Unsafe
};

// The IDs split into runs of at most maxIDs IDs and maxBytes bytes of
// arguments each (an ID longer than maxBytes goes alone), so that one
// command line stays well inside the system's argument limit.
std::vector<std::vector<std::string>> InspectChunks(const std::vector<std::string>& ids, std::size_t maxIDs,
                                                    std::size_t maxBytes);

// One tool command per record: command followed by its ID; read(parser,
// output, record) fills the record.
template <typename Record, typename Read>
std::vector<Inspection> InspectEach(const Tool& tool, const ScrapeContext& ctx, const std::vector<std::string>& command,
                                    std::vector<Record>& records, JSONParser& parser, Read&& read) {
  std::vector<Inspection> inspections(records.size());
  std::vector<std::string> args = command;
  args.emplace_back();
  for (std::size_t i = 0; i < records.size(); ++i) {
    Record& record = records[i];
    if (!SafeToPass(record.ID)) {
      inspections[i].outcome = Inspected::Unsafe;
      continue;
    }
    args.back() = record.ID;
    auto output = tool.Output(args, ctx);
    if (!output) {
      inspections[i] = {Inspected::Failed, output.error()};
    } else if (auto r = read(parser, *output, record); !r) {
      inspections[i] = {Inspected::Unreadable, r.error()};
    }
  }
  return inspections;
}

// Far inside Linux's argument limit (2 MiB with the environment, 128 KiB
// for one argument), whatever the environment holds.
inline constexpr std::size_t kChunkIDs = 256;
inline constexpr std::size_t kChunkBytes = 32 * 1024;

// Tool commands of command followed by the IDs, in chunks; merge(parser,
// output, records) fills the records a chunk's output describes and gives
// back which it found. A record missing from its chunk's output went away.
template <typename Record, typename Merge>
std::vector<Inspection> InspectInChunks(const Tool& tool, const ScrapeContext& ctx,
                                        const std::vector<std::string>& command, std::vector<Record>& records,
                                        JSONParser& parser, Merge&& merge) {
  std::vector<Inspection> inspections(records.size());
  std::vector<std::size_t> asked;  // the record of each ID, in order
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!SafeToPass(records[i].ID)) {
      inspections[i].outcome = Inspected::Unsafe;
      continue;
    }
    asked.push_back(i);
    ids.push_back(records[i].ID);
  }
  std::size_t next = 0;
  for (auto& chunk : InspectChunks(ids, kChunkIDs, kChunkBytes)) {
    const std::size_t count = chunk.size();
    chunk.insert(chunk.begin(), command.begin(), command.end());
    // A record that went away makes the command fail while it still prints
    // the others, so the output counts whatever the exit status.
    auto ran = tool.Run(chunk, ctx);
    // merge sees the chunk's records only: given all of them, each chunk
    // would cost as much as all records, and a scrape the square of them.
    std::vector<Record> part;
    part.reserve(count);
    for (std::size_t k = 0; k < count; ++k) part.push_back(std::move(records[asked[next + k]]));
    auto merged = ran ? merge(parser, ran->text, part) : errors::Result<std::vector<bool>>(errors::Fail(ran.error()));
    for (std::size_t k = 0; k < count; ++k) records[asked[next + k]] = std::move(part[k]);
    for (std::size_t k = 0; k < count; ++k) {
      Inspection& inspection = inspections[asked[next++]];
      if (!ran) {
        inspection = {Inspected::Failed, ran.error()};
      } else if (!merged) {
        inspection = {Inspected::BatchUnreadable, merged.error()};
      } else if (!(*merged)[k]) {
        inspection = {Inspected::Gone, ran->exitStatus != 0 ? ran->Status().error()
                                                            : errors::Error::New("not in the inspect output")};
      }
    }
  }
  return inspections;
}

// What becomes of the inspected records: report(record, inspection) is told
// of every record whose inspection did not find it, in record order; with
// dropGone, the records gone are left out.
template <typename Record, typename Report>
void Classify(std::vector<Record>& records, const std::vector<Inspection>& inspections, Report&& report,
              bool dropGone) {
  std::vector<char> gone(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (inspections[i].outcome == Inspected::Found) continue;
    report(records[i], inspections[i]);
    gone[i] = dropGone && inspections[i].outcome == Inspected::Gone;
  }
  std::erase_if(records, [&, i = std::size_t{0}](const Record&) mutable { return gone[i++] != 0; });
}

// The reading of such a kind, for the tool and the REST service alike:
// list() gives the listing; unless it failed, inspect(status) inspects the
// records of its field and they are classified as Classify does.
template <typename List, typename Field, typename Inspect, typename Report>
auto ListThenInspect(List&& list, Field field, Inspect&& inspect, Report&& report, bool dropGone) -> decltype(list()) {
  auto status = list();
  if (!status) return status;
  auto inspections = inspect(*status);
  Classify((*status).*field, inspections, std::forward<Report>(report), dropGone);
  return status;
}

}  // namespace corvath::metrics::core
