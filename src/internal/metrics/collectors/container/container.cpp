/*
 * Turns one reading of the containers into samples. Constant tables give each family its name,
 * help, labels and a function that takes its value from a container; the constructor joins them
 * into one family table and makes separate descriptors for the per-interface and per-device
 * families. For a scrape, Send builds the label values of the containers with LabelsOf, emits the
 * table and then the per-part families. Label names are fixed in the constructor and values
 * appended in LabelsOf, so both must add the same labels in the same order.
 */
#include "internal/metrics/collectors/container/container.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/util.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {
namespace {

using prometheus::DescPtr;
using prometheus::ValueType;

// Middle part of the full names: network_receive_bytes_total becomes
// podman_container_network_receive_bytes_total.
constexpr char kSubsystem[] = "container";
constexpr std::string_view kDroppedSample = "Dropping container sample with invalid label values";

using Value = std::optional<double>;
// The overloads bring the field types of a container to one optional double. A plain integer has a
// value even at 0, while an unset optional stays unset instead of turning into 0.
Value ValueOf(int64_t v) { return static_cast<double>(v); }
Value ValueOf(const std::optional<int64_t>& v) { return v ? Value(static_cast<double>(*v)) : std::nullopt; }
Value ValueOf(const std::optional<double>& v) { return v; }
// true gives 1 and false gives 0; unknown stays unset, so it cannot be mistaken for false.
Value ValueOf(const std::optional<bool>& v) { return v ? Value(*v ? 1 : 0) : std::nullopt; }

// The value of a family that reports one field of the container.
template <auto Field>
Value Of(const LabelledContainer& l) {
  // The field is a template argument, so each table row gets a plain function of its own, and the
  // field's type picks the ValueOf overload.
  return ValueOf(l.container->*Field);
}

// Same order as the values LabelsOf passes for info; a change here needs the same change there.
constexpr std::string_view kInfoNames[] = {"id", "image", "name", "pod_id", "pod_name", "ports"};
// Matches the order of the values LabelsOf passes for common, and also starts the label names of
// the per-part descriptors.
constexpr std::string_view kCommonNames[] = {"id", "pod_id", "pod_name"};
// The constructor recognises the info set by comparing this values function, so kInfo and kCommon
// must not share one.
constexpr core::LabelSet<LabelledContainer> kInfo{kInfoNames, [](const LabelledContainer& l) { return l.info; }};
constexpr core::LabelSet<LabelledContainer> kCommon{kCommonNames, [](const LabelledContainer& l) { return l.common; }};

constexpr ValueType kGauge = ValueType::Gauge;
constexpr ValueType kCounter = ValueType::Counter;

// The documented families but the statistics (kStatistics), in the order
// Describe hands them out within each group.
constexpr Family kFamilies[] = {
    {"info", "Container information.", kGauge, kInfo, 0, core::One<LabelledContainer>,
     [](const LabelledContainer& l) { return l.infoDesc ? &l.infoDesc : nullptr; }},
    {"state",
     "Container current state (-1=unknown,0=created,1=initialized,2=running,3=stopped,4=paused,5=exited,6=removing,"
     "7=stopping).",
     kGauge, kCommon, 1, Of<&Container::State>},
    {"health", "Container current health (-1=unknown,0=healthy,1=unhealthy,2=starting).", kGauge, kCommon, 2,
     Of<&Container::Health>},
    {"created_seconds", "Container creation time in unixtime.", kGauge, kCommon, 3, Of<&Container::Created>},
    {"started_seconds", "Container started time in unixtime.", kGauge, kCommon, 3, Of<&Container::Started>},
    {"exited_seconds", "Container exited time in unixtime.", kGauge, kCommon, 3, Of<&Container::Exited>},
    {"exit_code", "Container exit code, if the container has not exited or restarted then the exit code will be 0.", kGauge,
     kCommon, 3, Of<&Container::ExitCode>},
    {"rootfs_size_bytes", "Container root filesystem size in bytes.", kGauge, kCommon, 5, Of<&Container::RootfsSize>},
    {"rw_size_bytes", "Container top read-write layer size in bytes.", kGauge, kCommon, 5, Of<&Container::RwSize>},
};

// The families of Options::extraFamilies, after the documented ones.
constexpr Family kExtraFamilies[] = {
    {"restarts_total", "Container restarts count.", kCounter, kCommon, 8, Of<&Container::RestartCount>},
    {"oom_killed", "Container killed for lack of memory (1=killed,0=not killed).", kGauge, kCommon, 8, Of<&Container::OOMKilled>},
    {"cpu_limit_cores", "Container CPU limit in cores.", kGauge, kCommon, 8, Of<&Container::CPULimitCores>},
    {"health_failing_streak", "Container health check consecutive failures.", kGauge, kCommon, 8,
     Of<&Container::HealthFailingStreak>},
};

// A statistic only the kernel keeps: only when it reported it.
template <auto Field>
Value KernelOf(const LabelledContainer& l) {
  const auto& k = l.container->Kernel;
  // The record and StatsKnown are tested before the field is touched, since k may be null. A
  // figure the kernel did not give yields no value instead of 0.
  if (!k || !l.container->StatsKnown || !((*k).*Field)) return std::nullopt;
  return static_cast<double>(*((*k).*Field));
}
// Which picks the resource's pressure record and Field the total inside it, so one template serves
// all six pressure rows: cpuPressure with waitingSeconds gives the CPU waiting time.
template <auto Which, auto Field>
Value PressureOf(const LabelledContainer& l) {
  const auto& k = l.container->Kernel;
  if (!k || !l.container->StatsKnown) return std::nullopt;
  return ((*k).*Which).*Field;
}

using kernel::Pressure;
using kernel::Statistics;

// The families of Options::kernelFamilies with one sample per container.
constexpr Family kKernelFamilies[] = {
    {"cpu_periods_total", "Container CPU quota enforcement periods that have elapsed, in periods.", kCounter, kCommon, 9,
     KernelOf<&Statistics::cpuPeriods>},
    {"cpu_throttled_periods_total", "Container CPU quota periods in which the container was throttled, in periods.",
     kCounter, kCommon, 9, KernelOf<&Statistics::cpuThrottledPeriods>},
    {"cpu_throttled_seconds_total", "Total time the container was throttled by its CPU quota, in seconds.", kCounter,
     kCommon, 9, KernelOf<&Statistics::cpuThrottledSeconds>},
    {"memory_working_set_bytes", "Container memory working set (usage less inactive file pages), in bytes.", kGauge,
     kCommon, 9, KernelOf<&Statistics::memoryWorkingSetBytes>},
    {"memory_cache_bytes", "Container page cache memory, in bytes.", kGauge, kCommon, 9,
     KernelOf<&Statistics::memoryCacheBytes>},
    {"memory_rss_bytes", "Container anonymous memory (RSS), in bytes.", kGauge, kCommon, 9,
     KernelOf<&Statistics::memoryRssBytes>},
    {"memory_swap_bytes", "Container swap usage, in bytes.", kGauge, kCommon, 9, KernelOf<&Statistics::memorySwapBytes>},
    {"oom_events_total", "Container processes killed by the kernel for lack of memory in its cgroup, in kills.",
     kCounter, kCommon, 9, KernelOf<&Statistics::oomKills>},
    {"pressure_cpu_waiting_seconds_total",
     "Total time some task of the container waited for CPU (pressure stall \"some\"), in seconds.", kCounter, kCommon,
     9, PressureOf<&Statistics::cpuPressure, &Pressure::waitingSeconds>},
    {"pressure_cpu_stalled_seconds_total",
     "Total time every runnable task of the container stalled for CPU (pressure stall \"full\"), in seconds.",
     kCounter, kCommon, 9, PressureOf<&Statistics::cpuPressure, &Pressure::stalledSeconds>},
    {"pressure_memory_waiting_seconds_total",
     "Total time some task of the container waited for memory (pressure stall \"some\"), in seconds.", kCounter,
     kCommon, 9, PressureOf<&Statistics::memoryPressure, &Pressure::waitingSeconds>},
    {"pressure_memory_stalled_seconds_total",
     "Total time every runnable task of the container stalled for memory (pressure stall \"full\"), in seconds.",
     kCounter, kCommon, 9, PressureOf<&Statistics::memoryPressure, &Pressure::stalledSeconds>},
    {"pressure_io_waiting_seconds_total",
     "Total time some task of the container waited for IO (pressure stall \"some\"), in seconds.", kCounter, kCommon,
     9, PressureOf<&Statistics::ioPressure, &Pressure::waitingSeconds>},
    {"pressure_io_stalled_seconds_total",
     "Total time every runnable task of the container stalled for IO (pressure stall \"full\"), in seconds.",
     kCounter, kCommon, 9, PressureOf<&Statistics::ioPressure, &Pressure::stalledSeconds>},
};

// The families of Options::kernelFamilies with one sample per interface or
// block device, after every other.
struct PerPart {
  std::string_view name;
  std::string_view help;
  std::string_view label;  // "interface" or "device"
  // A row sets exactly one of the two pointers, and that choice tells SendPerPart which list of
  // the container to walk. Device rows therefore pass nullptr here explicitly.
  uint64_t kernel::Interface::*interfaceField = nullptr;
  uint64_t kernel::BlockDevice::*deviceField = nullptr;
};
// The position of a row is also the index of its descriptor in perPartDescs_, so the constructor
// has to push one descriptor for each row, in this order.
constexpr PerPart kPerPart[] = {
    {"network_receive_bytes_total", "Bytes the container received on the interface, in bytes.", "interface",
     &kernel::Interface::receiveBytes},
    {"network_receive_packets_total", "Packets the container received on the interface, in packets.", "interface",
     &kernel::Interface::receivePackets},
    {"network_receive_errors_total", "Receive errors on the container's interface, in packets.", "interface",
     &kernel::Interface::receiveErrors},
    {"network_receive_dropped_total", "Received packets dropped on the container's interface, in packets.",
     "interface", &kernel::Interface::receiveDropped},
    {"network_transmit_bytes_total", "Bytes the container sent on the interface, in bytes.", "interface",
     &kernel::Interface::transmitBytes},
    {"network_transmit_packets_total", "Packets the container sent on the interface, in packets.", "interface",
     &kernel::Interface::transmitPackets},
    {"network_transmit_errors_total", "Transmit errors on the container's interface, in packets.", "interface",
     &kernel::Interface::transmitErrors},
    {"network_transmit_dropped_total", "Sent packets dropped on the container's interface, in packets.", "interface",
     &kernel::Interface::transmitDropped},
    {"block_read_bytes_total", "Bytes the container read from the block device, in bytes.", "device", nullptr,
     &kernel::BlockDevice::readBytes},
    {"block_write_bytes_total", "Bytes the container wrote to the block device, in bytes.", "device", nullptr,
     &kernel::BlockDevice::writeBytes},
};

// Searched in both directions, by LabelNamed and LabelNameOf. A new enumerator needs a row here,
// or it cannot be named in a configuration and its label name comes out empty.
constexpr std::pair<Options::Label, std::string_view> kLabelNames[] = {
    {Options::Label::Name, "name"},
    {Options::Label::Image, "image"},
    {Options::Label::SystemdUnit, "systemd_unit"},
    {Options::Label::ImageID, "image_id"},
};

// Whether podman_container_info lacks label and so gets it too.
bool AlsoOnInfo(Options::Label label) {
  // Name and image are among kInfoNames already; adding them again would give one descriptor the
  // same label name twice.
  return label == Options::Label::SystemdUnit || label == Options::Label::ImageID;
}

// A value that is missing comes back as an empty string, not as an absence, so that a sample keeps
// as many values as its descriptor has names.
std::string LabelValueOf(Options::Label label, const Container& c) {
  switch (label) {
    case Options::Label::Name: return c.Name;
    case Options::Label::Image: return c.Image;
    case Options::Label::SystemdUnit: {
      const std::string* unit = FindLabel(c, "PODMAN_SYSTEMD_UNIT");
      return unit ? *unit : std::string();
    }
    case Options::Label::ImageID: return c.ImageID;
  }
  return {};
}

// Different keys can end up with one label name: a-b and a.b both become label_a_b. Records which
// key lost and which one holds the name.
void LeaveOut(logger::Logger& log, const Container& c, std::string_view key, std::string_view name,
              std::string_view winner) {
  log.Debug(fmt::format("Leaving out container label {}: its label name {} is taken by {}", key, name, winner),
            {{"container", c.ID}});
}

// The label names options.engineLabels give, each with its keys in byte order.
std::vector<std::pair<std::string, std::vector<std::string>>> EngineLabelKeysOf(const Options& options) {
  std::vector<std::pair<std::string, std::vector<std::string>>> byName;
  // With every label asked for, the names depend on the container, so LabelsOf works them out for
  // each one and this list stays empty.
  if (options.allEngineLabels) return byName;
  std::vector<std::string> keys = options.engineLabels;
  // Sorting comes first because unique removes only neighbouring duplicates. A key configured
  // twice would otherwise be reported later as clashing with itself.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The keys b, a.b and a-b are sorted to a-b, a.b, b and give label_a_b with {a-b, a.b}, then
  // label_b with {b}. The order of this list is the order of the label names on the info family
  // and of the values in LabelsOf.
  for (std::string& key : keys) {
    std::string name = EngineLabelName(key);
    auto it = std::find_if(byName.begin(), byName.end(), [&](const auto& entry) { return entry.first == name; });
    // The insertion may reallocate the vector, so the iterator is taken anew from its result.
    if (it == byName.end()) it = byName.insert(it, {std::move(name), {}});
    it->second.push_back(std::move(key));
  }
  return byName;
}

// The documented families, each statistic's among them by its group, then
// the extra ones when asked for.
std::vector<Family> RowsOf(const Options& options) {
  // Statistics are kept in a table of their own and become ordinary rows here, all with the common
  // labels.
  std::vector<Family> statistics;
  for (const Statistic& s : kStatistics) statistics.push_back({s.name, s.help, s.type, kCommon, s.group, s.value});
  // Both lists are in group order; of equal groups the documented row comes first.
  std::vector<Family> rows;
  // The groups of kFamilies run 0, 1, 2, 3, 3, 3, 3, 5, 5, so a statistic of group 4 lands between
  // exit_code and rootfs_size_bytes. The info row has to stay first, because LabelsOf takes the
  // first descriptor as its own.
  std::ranges::merge(kFamilies, statistics, std::back_inserter(rows), {}, &Family::group, &Family::group);
  // Appended, not merged: the optional rows follow the documented ones whatever their group, so
  // switching them on moves none of the others.
  if (options.extraFamilies) rows.insert(rows.end(), std::begin(kExtraFamilies), std::end(kExtraFamilies));
  if (options.kernelFamilies) rows.insert(rows.end(), std::begin(kKernelFamilies), std::end(kKernelFamilies));
  return rows;
}

}  // namespace

// What the containers of one scrape share when every engine label is asked
// for: containers of one project carry the same keys, so each key's name is
// made once and each set of names has one descriptor, checked once by the
// gather.
struct ContainerCollector::EngineLabelCache {
  // References to the values stay valid when the map grows, which LabelsOf relies on: it keeps
  // views of these names while it adds more.
  std::unordered_map<std::string, std::string> names;  // key -> label name
  // Keyed by the complete list of label names in order; containers that differ in a single key get
  // different descriptors.
  std::map<std::vector<std::string>, DescPtr> infoDescs;

  const std::string& NameOf(const std::string& key) {
    auto it = names.find(key);
    if (it == names.end()) it = names.emplace(key, EngineLabelName(key)).first;
    return it->second;
  }
};

bool Options::Has(Label label) const {
  return std::find(labelsOnEveryFamily.begin(), labelsOnEveryFamily.end(), label) != labelsOnEveryFamily.end();
}

// The match is exact and case-sensitive: image is found, Image is not.
std::optional<Options::Label> LabelNamed(std::string_view name) {
  for (const auto& [label, text] : kLabelNames) {
    if (text == name) return label;
  }
  return std::nullopt;
}

std::string_view LabelNameOf(Options::Label label) {
  for (const auto& [l, text] : kLabelNames) {
    if (l == label) return text;
  }
  return {};
}

// A binary search, so c.Labels must be sorted by key in byte order. The pointer refers into c and
// lasts no longer than its labels; null means no such label, which differs from a label with an
// empty value.
const std::string* FindLabel(const Container& c, std::string_view key) {
  auto it = std::lower_bound(c.Labels.begin(), c.Labels.end(), key,
                             [](const auto& label, std::string_view k) { return label.first < k; });
  // lower_bound stops at the first key not less than the one wanted, which may be a different key,
  // hence the comparison.
  return it != c.Labels.end() && it->first == key ? &it->second : nullptr;
}

// For example, com.example/tier becomes label_com_example_tier. The mapping is not reversible, so
// callers have to deal with keys that meet in one name.
std::string EngineLabelName(std::string_view key) {
  std::string name = "label_";
  // Enough for the whole result, since each round consumes at least one byte of key and writes
  // exactly one.
  name.reserve(name.size() + key.size());
  for (size_t i = 0; i < key.size();) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and miss the
    // range tests below.
    const auto byte = static_cast<unsigned char>(key[i]);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '_';
    name += kept ? static_cast<char>(byte) : '_';
    // A code point's continuation bytes go with it; a byte that starts no
    // whole code point stands for itself.
    const size_t length = byte >= 0xC0 && byte < 0xE0   ? 2
                          : byte >= 0xE0 && byte < 0xF0 ? 3
                          : byte >= 0xF0 && byte < 0xF8 ? 4
                                                        : 1;
    // Counts the lead byte and the continuation bytes (10xxxxxx) that really follow it, stopping
    // at the end of key.
    size_t n = 1;
    while (n < length && i + n < key.size() && (static_cast<unsigned char>(key[i + n]) & 0xC0) == 0x80) ++n;
    // The bytes E2 82 AC form one code point and give a single underscore. In E2 82 a the sequence
    // breaks off at n = 2 of 3, so only E2 is consumed, 82 then stands alone, and the result is
    // two underscores and a.
    i += n == length ? n : 1;
  }
  return name;
}

// The collector keeps a pointer to logger, which must outlive it.
std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger,
                                                 Options options) {
  return std::make_shared<ContainerCollector>(std::move(source), logger, std::move(options));
}

// Options are copied here, not moved: EngineLabelKeysOf reads them in the same argument list, and
// the order in which arguments are evaluated is unspecified.
ContainerCollector::ContainerCollector(std::shared_ptr<const Source> source, logger::Logger& logger, Options options)
    : ContainerCollector(std::move(source), logger, options, EngineLabelKeysOf(options)) {}

// Members are initialised in the order of their declaration, so families_ is built while options
// and keys still hold their contents; only then are they moved into options_ and engineLabelKeys_.
// Declaring those two before families_ would leave it with emptied lists. The lambda refers to the
// parameters and must not be called after construction.
ContainerCollector::ContainerCollector(std::shared_ptr<const Source> source, logger::Logger& logger, Options options,
                                       EngineLabelKeys keys)
    : logger_(&logger),
      source_(std::move(source)),
      families_(kSubsystem, RowsOf(options),
                    {.dropped = kDroppedSample,
                     .namesAfter = [&](const core::LabelSet<LabelledContainer>& set) {
                       std::vector<std::string> names;
                       // With labelsOnEveryFamily of Image and ImageID, the info family gains only
                       // image_id, while the other families gain image and image_id.
                       if (set.values == kInfo.values) {
                         for (Options::Label label : options.labelsOnEveryFamily) {
                           if (AlsoOnInfo(label)) names.emplace_back(LabelNameOf(label));
                         }
                         for (const auto& entry : keys) names.push_back(entry.first);
                       } else {
                         for (Options::Label label : options.labelsOnEveryFamily) {
                           names.emplace_back(LabelNameOf(label));
                         }
                       }
                       return names;
                     }}),
      options_(std::move(options)),
      engineLabelKeys_(std::move(keys)) {
  // Without kernelFamilies perPartDescs_ stays empty, which Send takes as the sign to skip
  // SendPerPart. The body reads options_, as the parameter has been moved from.
  if (!options_.kernelFamilies) return;
  for (const PerPart& part : kPerPart) {
    std::vector<std::string> names(std::begin(kCommonNames), std::end(kCommonNames));
    for (Options::Label label : options_.labelsOnEveryFamily) names.emplace_back(LabelNameOf(label));
    // The interface or device name comes last, where SendPerPart appends its value.
    names.emplace_back(part.label);
    perPartDescs_.push_back(prometheus::NewDesc(prometheus::BuildFQName("podman", kSubsystem, part.name),
                                                std::string(part.help), std::move(names)));
  }
}

// The info descriptors LabelsOf makes when every engine label is wanted are not sent, since their
// label names are known only from a reading.
void ContainerCollector::Describe(prometheus::DescSink& sink) const {
  families_.Describe(sink);
  for (const auto& desc : perPartDescs_) sink.Send(desc);
}

void ContainerCollector::SendPerPart(prometheus::SampleSink& sink, std::span<const LabelledContainer> labelled) const {
  // Families form the outer loop, so the samples of one family stay together: two containers with
  // two interfaces each give four samples in a row for a receive family.
  for (std::size_t p = 0; p < perPartDescs_.size(); ++p) {
    const PerPart& part = kPerPart[p];
    for (const LabelledContainer& l : labelled) {
      const auto& k = l.container->Kernel;
      if (!k || !l.container->StatsKnown) continue;
      auto send = [&](const std::string& name, uint64_t value) {
        // A copy, because the common values are needed again for the next part and the next
        // family.
        std::vector<std::string> labels = l.common;
        labels.push_back(name);
        core::SendSample(sink, *logger_, perPartDescs_[p], ValueType::Counter, static_cast<double>(value),
                         std::move(labels), kDroppedSample);
      };
      // An absent list gives no samples at all, unlike a part whose counter is 0, which is sent.
      if (part.interfaceField && k->interfaces) {
        for (const kernel::Interface& i : *k->interfaces) send(i.name, i.*part.interfaceField);
      } else if (part.deviceField && k->blockDevices) {
        for (const kernel::BlockDevice& d : *k->blockDevices) send(d.name, d.*part.deviceField);
      }
    }
  }
}

// Appends values in the order in which the constructor appended names. The result points at c,
// which must stay in place until the samples are sent.
LabelledContainer ContainerCollector::LabelsOf(const Container& c, EngineLabelCache& cache) const {
  LabelledContainer l{.container = &c,
                      .info = core::LabelValues(c.ID, c.Image, c.Name, c.PodID, c.PodName, c.Ports),
                      .common = core::LabelValues(c.ID, c.PodID, c.PodName)};
  for (Options::Label label : options_.labelsOnEveryFamily) {
    l.common.push_back(LabelValueOf(label, c));
    if (AlsoOnInfo(label)) l.info.push_back(l.common.back());
  }
  for (const auto& [name, keys] : engineLabelKeys_) {
    const std::string* value = nullptr;
    std::string_view winner;
    // The first key in byte order that the container has supplies the value; the loop goes on
    // after that only to log the keys that lost.
    for (const std::string& key : keys) {
      const std::string* v = FindLabel(c, key);
      if (!v) continue;
      if (value) {
        LeaveOut(*logger_, c, key, name, winner);
        continue;
      }
      value = v;
      winner = key;
    }
    // A container with none of the keys still needs a value in this position; Prometheus treats an
    // empty label value as an absent label.
    l.info.push_back(value ? *value : std::string());
  }
  // Without labels infoDesc stays null and the container is reported with the table's own info
  // descriptor.
  if (options_.allEngineLabels && !c.Labels.empty()) {
    // Names must mirror the values already in l.info: the six fixed ones, then the added labels.
    // engineLabelKeys_ is empty in this mode, so the loop above has put nothing between them and
    // the labels below.
    std::vector<std::string> names(std::begin(kInfoNames), std::end(kInfoNames));
    for (Options::Label label : options_.labelsOnEveryFamily) {
      if (AlsoOnInfo(label)) names.emplace_back(LabelNameOf(label));
    }
    std::unordered_map<std::string_view, std::string_view> taken;  // label name -> the key that gave it
    // Labels come in key order, so on a clash the lowest key wins, as with configured keys: of a-b
    // and a.b, label_a_b takes the value of a-b. Skipping the loser leaves out both its name and
    // its value, which keeps the two lists equally long.
    for (const auto& [key, value] : c.Labels) {
      const std::string& name = cache.NameOf(key);
      if (auto it = taken.find(name); it != taken.end()) {
        LeaveOut(*logger_, c, key, name, it->second);
        continue;
      }
      taken.emplace(name, key);
      names.push_back(name);
      l.info.push_back(value);
    }
    // A set of names seen for the first time yields a null entry to be filled in. The map holds
    // its own copy of the list, so names can be moved below.
    DescPtr& desc = cache.infoDescs[names];
    if (!desc) {
      // Name and help are taken over from the info family, so that these samples belong to it and
      // differ only in their labels.
      const DescPtr& info = families_.Descs().front();
      desc = prometheus::NewDesc(info->fqName, info->help, std::move(names));
    }
    l.infoDesc = desc;
  }
  return l;
}

errors::Result<> ContainerCollector::Send(const Reading& reading, prometheus::SampleSink& sink) const {
  // A failed reading ends here, before any sample has been sent.
  if (!reading) return errors::Fail(reading.error());
  std::vector<LabelledContainer> labelled;
  labelled.reserve(reading->Containers.size());
  // Lives for this call only, so concurrent scrapes do not share it and keys of vanished
  // containers do not pile up.
  EngineLabelCache cache;
  // The labelled entries point into reading->Containers, which is const here and outlives them.
  for (const Container& c : reading->Containers) labelled.push_back(LabelsOf(c, cache));
  families_.Emit(sink, *logger_, labelled);
  if (!perPartDescs_.empty()) SendPerPart(sink, labelled);
  return {};
}

errors::Result<> ContainerCollector::parseInspectOutput(core::JSONParser& parser, std::string_view output,
                                                       Container& container) {
  // The namespace qualifier is needed: the bare name would find this member and call it without
  // end. The parameter called container does not get in the way, as a name before :: is looked up
  // among namespaces and types only.
  return container::parseInspectOutput(parser, output, container);
}

int64_t ContainerCollector::parseHealthStatus(std::string_view text) { return container::parseHealthStatus(text); }

}  // namespace corvath::metrics::container
