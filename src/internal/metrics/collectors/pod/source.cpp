#include "internal/metrics/collectors/pod/source.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {

void ReportInspection(logger::Logger& log, const Pod& pod, const core::Inspection& inspection) {
  switch (inspection.outcome) {
    case core::Inspected::Unsafe:
      log.Debug("Failed to inspect pod",
                {{"error", errors::Error::New("pod ID begins with \"-\"; not passed to the engine")}, {"pod_id", pod.ID}});
      break;
    case core::Inspected::Unreadable:
    case core::Inspected::BatchUnreadable:
      log.Debug("Failed to parse pod inspect output", {{"error", *inspection.error}, {"pod_id", pod.ID}});
      break;
    default:
      log.Debug("Failed to inspect pod", {{"error", *inspection.error}, {"pod_id", pod.ID}});
  }
}

ToolSource::ToolSource(core::Tool tool, logger::Logger& logger, bool batched,
                       std::shared_ptr<core::ParserPool> parsers)
    : tool_(std::move(tool)), logger_(&logger), batched_(batched), parsers_(std::move(parsers)) {}

errors::Result<Status> ToolSource::Read(const core::ScrapeContext& ctx) const {
  return core::ListThenInspect(
      [&] {
        return core::ReadListing(tool_, ctx, {"pod", "ls", "--format", "json"}, "pod ls", "pod",
                                 [this](std::string_view out) { return parser_.Parse(*parsers_->Acquire(), out); });
      },
      &Status::Pods,
      [&](Status& status) {
        auto parser = parsers_->Acquire();
        const std::vector<std::string> command = {"pod", "inspect"};
        return batched_ ? core::InspectInChunks(tool_, ctx, command, status.Pods, *parser, mergeInspectOutput)
                        : core::InspectEach(tool_, ctx, command, status.Pods, *parser, parseInspectOutput);
      },
      [this](const Pod& pod, const core::Inspection& i) { ReportInspection(*logger_, pod, i); }, false);
}

}  // namespace corvath::metrics::pod
