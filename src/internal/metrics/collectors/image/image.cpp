#include "internal/metrics/collectors/image/image.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::image {
namespace {

using Value = std::optional<double>;
constexpr prometheus::ValueType G = prometheus::ValueType::Gauge;

constexpr std::string_view kInfoNames[] = {"id", "repository", "tag", "digest", "parent_id"};
constexpr std::string_view kImageNames[] = {"id", "repository", "tag"};
constexpr core::LabelSet<Image> kInfo{kInfoNames, [](const Image& i) {
  return core::LabelValues(core::TruncateID(i.ID), i.Repository, i.Tag, i.Digest, core::TruncateID(i.ParentID));
}};
constexpr core::LabelSet<Image> kImage{kImageNames, [](const Image& i) {
  return core::LabelValues(core::TruncateID(i.ID), i.Repository, i.Tag);
}};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Image> kFamilies[] = {
    {"info", "Image information", G, kInfo, 0, core::One<Image>},
    {"size", "Image size", G, kImage, 1, [](const Image& i) -> Value { return static_cast<double>(i.Size); }},
    {"created_seconds", "Image creation time in seconds since epoch", G, kImage, 2,
     [](const Image& i) -> Value { return core::UnixSeconds(i.Created); }},
};

}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector("image", logger, std::move(source), kFamilies) {}

void Collector::Send(const Status& status, prometheus::SampleSink& sink) const {
  Log().Debug("Successfully parsed image data", {{"images_count", status.Images.size()}});
  Emit(status.Images, sink);
}

}  // namespace corvath::metrics::image
