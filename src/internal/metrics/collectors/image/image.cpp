#include "internal/metrics/collectors/image/image.h"

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {
namespace {
constexpr std::string_view kNamespace = "podman";
constexpr std::string_view kSubsystem = "image";
}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector(kSubsystem, logger, std::move(source)),
      infoDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "info"), "Image information",
                                   {"id", "repository", "tag", "digest", "parent_id"})),
      sizeDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "size"), "Image size",
                                   {"id", "repository", "tag"})),
      createdDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "created_seconds"),
                                      "Image creation time in seconds since epoch", {"id", "repository", "tag"})) {
  SetDescs({infoDesc, sizeDesc, createdDesc});
}

std::unique_ptr<Collector> NewCollector(logger::Logger& logger, std::chrono::nanoseconds timeout, std::string tool) {
  return std::make_unique<Collector>(NewToolSource(core::Tool(std::move(tool), timeout)), logger);
}

void Collector::LogReading(const Status& status) const {
  Log().Debug("Successfully parsed image data", {{"images_count", status.Images.size()}});
}

void Collector::Emit(prometheus::SampleSink& sink, const Status& status) const {
  collectInfoMetrics(sink, status);
  collectSizeMetrics(sink, status);
  collectCreatedMetrics(sink, status);
}

void Collector::collectInfoMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Image& img : status.Images) {
    core::SendGauge(sink, Log(), infoDesc, 1,
                    {core::TruncateID(img.ID), img.Repository, img.Tag, img.Digest, core::TruncateID(img.ParentID)});
  }
}

void Collector::collectSizeMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Image& img : status.Images) {
    core::SendGauge(sink, Log(), sizeDesc, static_cast<double>(img.Size),
                    {core::TruncateID(img.ID), img.Repository, img.Tag});
  }
}

void Collector::collectCreatedMetrics(prometheus::SampleSink& sink, const Status& status) const {
  for (const Image& img : status.Images) {
    core::SendGauge(sink, Log(), createdDesc, core::UnixSeconds(img.Created),
                    {core::TruncateID(img.ID), img.Repository, img.Tag});
  }
}

}  // namespace corvath::metrics::image
