#include "internal/metrics/collectors/container/source.h"

#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/util.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {
namespace {

// Far inside Linux's argument limit (2 MiB with the environment, 128 KiB
// for one argument), whatever the environment holds.
constexpr std::size_t kChunkIDs = 256;
constexpr std::size_t kChunkBytes = 32 * 1024;

errors::Error UnsafeIDError() {
  static const errors::Error err =
      errors::Error::New("refusing to pass a container ID that begins with \"-\" to the engine");
  return err;
}

}  // namespace

std::vector<std::vector<std::string>> InspectChunks(const std::vector<std::string>& ids, std::size_t maxIDs,
                                                    std::size_t maxBytes) {
  std::vector<std::vector<std::string>> chunks;
  std::size_t bytes = 0;
  for (const auto& id : ids) {
    const std::size_t cost = id.size() + 1;
    if (chunks.empty() || chunks.back().size() >= maxIDs || (bytes + cost > maxBytes && !chunks.back().empty())) {
      chunks.emplace_back();
      bytes = 0;
    }
    chunks.back().push_back(id);
    bytes += cost;
  }
  return chunks;
}

void KeepOnly(Status& status, const NameFilter& keep) {
  if (keep) std::erase_if(status.Containers, [&](const Container& c) { return !keep(c.Name); });
}

ToolSource::ToolSource(core::Tool tool, logger::Logger& logger, bool batched,
                       std::shared_ptr<core::ParserPool> parsers, NameFilter keep)
    : tool_(std::move(tool)), logger_(&logger), parsers_(std::move(parsers)), batched_(batched), keep_(std::move(keep)) {}

void ToolSource::warnInspectFailed(const Container& c, const errors::Error& err) const {
  logger_->Warn(fmt::format("Failed to inspect container {}", c.ID), {{"error", err}});
}

errors::Result<Status> ToolSource::Containers(const core::ScrapeContext& ctx) const {
  logger::Logger& log = *logger_;
  log.Debug("Collecting container metrics...");

  auto status = readListing(ctx);
  if (!status) return status;
  KeepOnly(*status, keep_);
  if (status->Containers.empty()) return status;

  if (!batched_) {
    readStats(*status, ctx);
    inspectEach(*status, ctx);
  } else {
    std::vector<bool> gone;
    {
      // The two touch different fields of the records.
      std::jthread stats([&] { readStats(*status, ctx); });
      gone = inspectInChunks(*status, ctx);
    }
    std::erase_if(status->Containers, [&, i = std::size_t{0}](const Container&) mutable { return gone[i++]; });
  }
  return status;
}

errors::Result<Status> ToolSource::readListing(const core::ScrapeContext& ctx) const {
  auto listing = tool_.Output({"ps", "-a", "--format", "json"}, ctx);
  if (!listing) {
    logger_->Warn("Failed to execute container ps command", {{"error", listing.error()}});
    return errors::Fail(errors::Wrap(listing.error(), "failed to get container list"));
  }
  auto status = parser_.Parse(*parsers_->Acquire(), *listing);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "container parser error"));
  return status;
}

void ToolSource::readStats(Status& status, const core::ScrapeContext& ctx) const {
  logger::Logger& log = *logger_;
  std::vector<std::string> args = {"stats", "--no-stream", "--format", "json"};
  args.reserve(args.size() + status.Containers.size());
  for (const auto& c : status.Containers) {
    if (core::SafeToPass(c.ID)) args.push_back(c.ID);
  }
  // With no ID left the tool would report on every running container.
  if (args.size() == 4) return;
  auto stats = tool_.Output(args, ctx);
  if (!stats) {
    log.Warn("Failed to execute container stats command", {{"error", stats.error()}});
  } else if (auto merged = parser_.ParseStats(*parsers_->Acquire(), *stats, status); !merged) {
    log.Warn("Failed to parse container stats", {{"error", merged.error()}});
  }
}

void ToolSource::inspectEach(Status& status, const core::ScrapeContext& ctx) const {
  auto parser = parsers_->Acquire();
  for (auto& c : status.Containers) {
    if (!core::SafeToPass(c.ID)) {
      c.Health = -1;
      warnInspectFailed(c, UnsafeIDError());
      continue;
    }
    auto out = tool_.Output({"inspect", c.ID}, ctx);
    if (!out) {
      c.Health = -1;
      warnInspectFailed(c, out.error());
      continue;
    }
    if (auto r = parseInspectOutput(*parser, *out, c); !r) {
      c.Health = -1;
      logger_->Warn(fmt::format("Failed to parse inspect output for container {}", c.ID), {{"error", r.error()}});
    }
  }
}

std::vector<bool> ToolSource::inspectInChunks(Status& status, const core::ScrapeContext& ctx) const {
  auto& containers = status.Containers;
  enum class Answer : unsigned char { Pending, Found, Failed, Missing };
  std::vector<Answer> answers(containers.size(), Answer::Pending);
  std::vector<std::optional<errors::Error>> why(containers.size());
  std::unordered_map<std::string_view, size_t> index;
  std::vector<std::string> ids;
  ids.reserve(containers.size());
  for (size_t i = 0; i < containers.size(); ++i) {
    if (!core::SafeToPass(containers[i].ID)) continue;
    index.emplace(containers[i].ID, i);
    ids.push_back(containers[i].ID);
  }

  auto parser = parsers_->Acquire();
  for (auto& chunk : InspectChunks(ids, kChunkIDs, kChunkBytes)) {
    chunk.insert(chunk.begin(), "inspect");
    // A container that went away makes the command fail while it still
    // prints the others, so the output counts whatever the exit status.
    auto ran = tool_.Run(chunk, ctx);
    auto merged = ran ? mergeInspectOutput(*parser, ran->text, containers) : errors::Fail(ran.error());
    for (size_t k = 1; k < chunk.size(); ++k) {
      const size_t i = index.at(chunk[k]);
      if (!merged) {
        // No answer at all: as a failed single inspection.
        answers[i] = Answer::Failed;
        why[i] = merged.error();
      } else if ((*merged)[i]) {
        answers[i] = Answer::Found;
      } else {
        answers[i] = Answer::Missing;
        why[i] = ran->exitStatus != 0 ? ran->Status().error() : errors::Error::New("not in the inspect output");
      }
    }
  }

  std::vector<bool> gone(containers.size(), false);
  for (size_t i = 0; i < containers.size(); ++i) {
    Container& c = containers[i];
    if (answers[i] == Answer::Found) continue;
    c.Health = -1;
    warnInspectFailed(c, why[i].value_or(UnsafeIDError()));
    gone[i] = answers[i] == Answer::Missing;
  }
  return gone;
}

}  // namespace corvath::metrics::container
