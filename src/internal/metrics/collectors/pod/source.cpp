/*
 * Lists pods through the engine's tool, then fills them in from pod inspect, changing the listed
 * records in place. Only a failed listing fails the reading; trouble with a single pod is logged
 * at debug and the pod stays in the result. The batched flag chooses between one inspect command
 * per pod and one for all, so five pods cost six commands or two. Parsers are borrowed from a
 * shared pool.
 */
#include "internal/metrics/collectors/pod/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {
namespace {

// An ID beginning with a dash would be read by the tool as an option, so neither inspection path
// passes it on.
void LogUnsafe(logger::Logger& log, const Pod& pod) {
  log.Debug("Failed to inspect pod", {{"error", errors::Error::New("pod ID begins with \"-\"; not passed to the engine")},
                                      {"pod_id", pod.ID}});
}

}  // namespace

ToolSource::ToolSource(core::Tool tool, logger::Logger& logger, bool batched,
                       std::shared_ptr<core::ParserPool> parsers)
    : tool_(std::move(tool)), logger_(&logger), batched_(batched), parsers_(std::move(parsers)) {}

errors::Result<Status> ToolSource::Pods(const core::ScrapeContext& ctx) const {
  auto status = core::ReadListing(tool_, ctx, {"pod", "ls", "--format", "json"}, "pod ls", "pod",
                                  [this](std::string_view out) { return parser_.Parse(*parsers_->Acquire(), out); });
  if (!status) return status;
  if (batched_) inspectAll(*status, ctx);
  else inspectEach(*status, ctx);
  return status;
}

void ToolSource::inspectEach(Status& status, const core::ScrapeContext& ctx) const {
  auto parser = parsers_->Acquire();
  for (Pod& pod : status.Pods) {
    if (!core::SafeToPass(pod.ID)) {
      LogUnsafe(*logger_, pod);
      continue;
    }
    auto output = tool_.Output({"pod", "inspect", pod.ID}, ctx);
    if (!output) {
      logger_->Debug("Failed to inspect pod", {{"error", output.error()}, {"pod_id", pod.ID}});
      continue;
    }
    if (auto parsed = parseInspectOutput(*parser, *output, pod); !parsed) {
      logger_->Debug("Failed to parse pod inspect output", {{"error", parsed.error()}, {"pod_id", pod.ID}});
    }
  }
}

void ToolSource::inspectAll(Status& status, const core::ScrapeContext& ctx) const {
  std::vector<std::string> args = {"pod", "inspect"};
  for (const Pod& pod : status.Pods) {
    if (core::SafeToPass(pod.ID)) args.push_back(pod.ID);
  }
  // A pod that went away makes the command fail while it still prints the
  // others, so the output counts whatever the exit status.
  errors::Result<exec::Output> ran = errors::Fail("no pod to inspect");
  // Two entries are the bare command, so a third means at least one ID was accepted; otherwise
  // nothing runs and ran keeps its error.
  if (args.size() > 2) ran = tool_.Run(args, ctx);
  auto merged =
      ran ? mergeInspectOutput(*parsers_->Acquire(), ran->text, status.Pods) : errors::Fail(ran.error());
  // The flags in merged line up with status.Pods by index, so the list must keep its order in
  // between. Unsafe IDs are tested first because they were not asked for.
  for (size_t i = 0; i < status.Pods.size(); ++i) {
    const Pod& pod = status.Pods[i];
    if (!core::SafeToPass(pod.ID)) {
      LogUnsafe(*logger_, pod);
    } else if (!ran) {
      logger_->Debug("Failed to inspect pod", {{"error", ran.error()}, {"pod_id", pod.ID}});
    } else if (!merged) {
      logger_->Debug("Failed to parse pod inspect output", {{"error", merged.error()}, {"pod_id", pod.ID}});
    } else if (!(*merged)[i]) {
      // With b gone from a, b and c, only b gets here, and a non-zero exit status is the better
      // explanation.
      errors::Error why = ran->exitStatus != 0 ? ran->Status().error() : errors::Error::New("not in the inspect output");
      logger_->Debug("Failed to inspect pod", {{"error", why}, {"pod_id", pod.ID}});
    }
  }
}

}  // namespace corvath::metrics::pod
