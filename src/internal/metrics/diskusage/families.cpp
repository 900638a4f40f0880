/*
 * Turns the latest disk-usage reading into gauge samples and lends its container sizes to the
 * container records. Constant tables tie a record type to its label names, its label values and a
 * getter for each family; a Families object holds the one table its Part picks, and describing and
 * sending act on whichever table is set. No reading is started here: the caller passes in what the
 * runner last published.
 */
#include "internal/metrics/diskusage/families.h"

#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::diskusage {
namespace {

using Value = std::optional<double>;
constexpr prometheus::ValueType kGauge = prometheus::ValueType::Gauge;

// An unset size stays unset instead of turning into 0, so a size the engine did not give is not
// mistaken for an empty volume or layer.
Value Number(const std::optional<int64_t>& v) {
  return v ? Value(static_cast<double>(*v)) : std::nullopt;
}

constexpr std::string_view kVolumeNames[] = {"name"};
constexpr core::LabelSet<Volume> kVolume{kVolumeNames, [](const Volume& v) { return core::LabelValues(v.Name); }};
constexpr core::Family<Volume> kVolumeFamilies[] = {
    {"size_bytes", "Volume size in bytes, from the engine's disk usage.", kGauge, kVolume, 0,
     [](const Volume& v) { return Number(v.Size); }},
};

// The labels of podman_image_size.
constexpr std::string_view kImageNames[] = {"id", "repository", "tag"};
// Send drops duplicates by these same three values, the shortened ID included: a label added or
// changed here must be changed in its key too.
constexpr core::LabelSet<Image> kImage{kImageNames, [](const Image& i) {
  return core::LabelValues(core::TruncateID(i.ID), i.Repository, i.Tag);
}};
constexpr core::Family<Image> kImageFamilies[] = {
    {"shared_size_bytes", "Image size shared with other images in bytes, from the engine's disk usage.", kGauge,
     kImage, 0, [](const Image& i) { return Number(i.SharedSize); }},
    {"unique_size_bytes", "Image size used by this image alone in bytes, from the engine's disk usage.", kGauge,
     kImage, 0, [](const Image& i) { return Number(i.UniqueSize); }},
    {"containers", "Containers using the image, from the engine's disk usage.", kGauge, kImage, 0,
     [](const Image& i) { return Number(i.Containers); }},
};

template <typename Record>
constexpr core::LabelSet<Record> kNoLabels{{}, [](const Record&) { return std::vector<std::string>{}; }};

}  // namespace

const core::Family<Families::Times> kTimesFamilies[] = {
    {"duration_seconds", "Duration of the last disk-usage reading of the engine in seconds.", kGauge,
     kNoLabels<Families::Times>, 0, [](const Families::Times& t) { return t.duration; }},
    {"last_success_timestamp_seconds",
     "Time the last good disk-usage reading of the engine ended, in seconds since epoch.", kGauge,
     kNoLabels<Families::Times>, 0, [](const Families::Times& t) { return t.lastSuccess; }},
};

// Sets exactly one of the three tables; the other two stay unset, which is how Describe and Send
// know what to skip.
Families::Families(Part part) {
  switch (part) {
    case Part::Volumes: volumes_.emplace("volume", kVolumeFamilies); break;
    case Part::Images: images_.emplace("image", kImageFamilies); break;
    case Part::Times: times_.emplace("disk_usage", kTimesFamilies); break;
  }
}

void Families::Describe(prometheus::DescSink& sink) const {
  if (volumes_) volumes_->Describe(sink);
  if (images_) images_->Describe(sink);
  if (times_) times_->Describe(sink);
}

// Without a reading, the volume and image parts send nothing, but the times part still sends what
// it has: the last success goes on showing its age after the reading itself has become too old to
// serve.
void Families::Send(const Latest& latest, prometheus::SampleSink& sink, logger::Logger& log) const {
  if (latest.reading) {
    const Usage& usage = latest.reading->usage;
    if (volumes_) volumes_->Emit(sink, log, usage.Volumes);
    if (images_) {
      // An image the reading lists twice under the same labels is one series.
      std::vector<Image> images;
      std::set<std::tuple<std::string, std::string, std::string>> seen;
      for (const Image& i : usage.Images) {
        // The first record of a label set wins: two rows with one ID, repository and tag give one
        // series, while the same ID under another tag is kept.
        if (seen.emplace(core::TruncateID(i.ID), i.Repository, i.Tag).second) images.push_back(i);
      }
      images_->Emit(sink, log, images);
    }
  }
  if (!times_) return;
  Times t;
  // Fractions of a second survive the conversion: 1500 ms becomes 1.5.
  if (latest.lastDuration) t.duration = std::chrono::duration<double>(*latest.lastDuration).count();
  if (latest.lastSuccess) {
    t.lastSuccess = std::chrono::duration<double>(latest.lastSuccess->wall.time_since_epoch()).count();
  }
  const Times records[] = {t};
  times_->Emit(sink, log, records);
}

void FillSizes(container::Status& status, const Usage& usage) {
  if (usage.Containers.empty()) return;
  // The index borrows its keys and records from usage, so it must not outlive this call.
  std::unordered_map<std::string_view, const Container*> byID;
  for (const Container& c : usage.Containers) byID.emplace(c.ID, &c);
  for (container::Container& c : status.Containers) {
    if (c.RwSize && c.RootfsSize) continue;
    auto it = byID.find(c.ID);
    // The whole ID goes first, as an exact match is the surer one. A shorter ID is no error here:
    // substr then gives all of it.
    if (it == byID.end()) it = byID.find(std::string_view(c.ID).substr(0, 12));
    if (it == byID.end()) continue;
    if (!c.RwSize) c.RwSize = it->second->RWSize;
    // May well stay unset: a reading from the tool's table has no root file system size to give.
    if (!c.RootfsSize) c.RootfsSize = it->second->RootFSSize;
  }
}

}  // namespace corvath::metrics::diskusage
