#include "internal/metrics/collectors/image/image.h"

#include <fmt/format.h>

#include "internal/metrics/collectors/core/engine.h"
#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "image";
}  // namespace

Collector::Collector(std::unique_ptr<Parser> parser, logger::Logger& logger, std::chrono::nanoseconds timeout)
    : parser(std::move(parser)),
      logger(&logger),
      timeout(timeout),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Image information",
                                   {"id", "repository", "tag", "digest", "parent_id"})),
      sizeDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "size"), "Image size",
                                   {"id", "repository", "tag"})),
      createdDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "created_seconds"),
                                      "Image creation time in seconds since epoch", {"id", "repository", "tag"})) {}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout) {
  return std::make_unique<Collector>(NewParser(), logger, timeout);
}

void Collector::Describe(prometheus::DescSink& sink) const {
  sink.Send(infoDesc);
  sink.Send(sizeDesc);
  sink.Send(createdDesc);
}

void Collector::Collect(prometheus::SampleSink& sink) const {
  if (auto result = CollectWithError(sink); !result) {
    logger->Error("Failed to collect image metrics", {{"error", result.error()}});
  }
}

errors::Result<> Collector::CollectWithError(prometheus::SampleSink& sink) const {
  auto status = getImageStatus();
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to get image status"));
  collectInfoMetrics(sink, *status);
  collectSizeMetrics(sink, *status);
  collectCreatedMetrics(sink, *status);
  return {};
}

std::string Collector::Name() const { return fmt::format("{}_{}", kNamespace, kSubsystem); }

errors::Result<Status> Collector::getImageStatus() const {
  auto output = core::RunEngine("podman", {"images", "--format", "json"}, timeout);
  if (!output) return errors::Fail(errors::Wrap(output.error(), "failed to execute podman images command"));
  auto status = parser->Parse(*output);
  if (!status) return errors::Fail(errors::Wrap(status.error(), "failed to parse image output"));
  logger->Debug("Successfully parsed image data", {{"images_count", status->Images.size()}});
  return status;
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Image& img : status.Images) {
    core::SendGauge(sink, *logger, infoDesc, 1,
                    {core::TruncateID(img.ID), img.Repository, img.Tag, img.Digest, core::TruncateID(img.ParentID)});
  }
}

void Collector::collectSizeMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Image& img : status.Images) {
    core::SendGauge(sink, *logger, sizeDesc, static_cast<double>(img.Size),
                    {core::TruncateID(img.ID), img.Repository, img.Tag});
  }
}

void Collector::collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Image& img : status.Images) {
    core::SendGauge(sink, *logger, createdDesc, core::UnixSeconds(img.Created),
                    {core::TruncateID(img.ID), img.Repository, img.Tag});
  }
}

}  // namespace corvath::metrics::image
