#include "internal/metrics/tool/pod.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {

ToolSource::ToolSource(tool::Tool tool, logger::Logger& logger, bool batched,
                       std::shared_ptr<core::ParserPool> parsers)
    : tool_(std::move(tool)), logger_(&logger), batched_(batched), parsers_(std::move(parsers)) {}

errors::Result<Status> ToolSource::Read(const core::ScrapeContext& ctx) const {
  return core::ListThenInspect(
      [&] {
        return tool::ReadListing(tool_.Output({"pod", "ls", "--format", "json"}, ctx), "pod ls", "pod",
                                 [this](std::string_view out) { return parser_.Parse(*parsers_->Acquire(), out); });
      },
      &Status::Pods,
      [&](Status& status) {
        auto parser = parsers_->Acquire();
        const std::vector<std::string> command = {"pod", "inspect"};
        return batched_ ? tool::InspectInChunks(tool_, ctx, command, status.Pods, *parser, mergeInspectOutput)
                        : tool::InspectEach(tool_, ctx, command, status.Pods, *parser, parseInspectOutput);
      },
      [this](const Pod& pod, const core::Inspection& i) { ReportInspection(*logger_, pod, i); }, false);
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(std::make_shared<ToolSource>(tool::Tool(std::move(tool), timeout), logger), logger);
}

}  // namespace corvath::metrics::pod
