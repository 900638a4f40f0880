#include "internal/metrics/collectors/container/container.h"

#include <algorithm>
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
using Labels = Family::Labels;

constexpr char kNamespace[] = "podman";
constexpr char kSubsystem[] = "container";
constexpr std::string_view kDroppedSample = "Dropping container sample with invalid label values";

std::optional<double> Number(int64_t v) { return static_cast<double>(v); }
std::optional<double> Number(const std::optional<int64_t>& v) {
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}
std::optional<double> Flag(const std::optional<bool>& v) {
  return v ? std::optional<double>(*v ? 1 : 0) : std::nullopt;
}

// A statistic, only while the container's statistics are known.
std::optional<double> Stat(const Container& c, double v) {
  return c.StatsKnown ? std::optional<double>(v) : std::nullopt;
}
std::optional<double> Stat(const Container& c, int64_t v) { return Stat(c, static_cast<double>(v)); }

constexpr ValueType G = ValueType::Gauge;
constexpr ValueType C = ValueType::Counter;

// The kind's families. A family is added here and nowhere else.
constexpr Family kFamilies[] = {
    {"info", "Container information.", G, Labels::Info, 0, [](const Container&) -> std::optional<double> { return 1; }},
    {"state",
     "Container current state (-1=unknown,0=created,1=initialized,2=running,3=stopped,4=paused,5=exited,6=removing,"
     "7=stopping).",
     G, Labels::Container, 1, [](const Container& c) { return Number(c.State); }},
    {"health", "Container current health (-1=unknown,0=healthy,1=unhealthy,2=starting).", G, Labels::Container, 2,
     [](const Container& c) { return Number(c.Health); }},
    {"created_seconds", "Container creation time in unixtime.", G, Labels::Container, 3,
     [](const Container& c) { return Number(c.Created); }},
    {"started_seconds", "Container started time in unixtime.", G, Labels::Container, 3,
     [](const Container& c) { return Number(c.Started); }},
    {"exited_seconds", "Container exited time in unixtime.", G, Labels::Container, 3,
     [](const Container& c) { return Number(c.Exited); }},
    {"exit_code", "Container exit code, if the container has not exited or restarted then the exit code will be 0.", G,
     Labels::Container, 3, [](const Container& c) { return Number(c.ExitCode); }},
    {"mem_usage_bytes", "Container memory usage.", G, Labels::Container, 4,
     [](const Container& c) { return Stat(c, c.MemoryUsage); }},
    {"mem_limit_bytes", "Container memory limit.", G, Labels::Container, 4,
     [](const Container& c) { return Stat(c, c.MemoryLimit); }},
    {"cpu_seconds_total", "total CPU time spent for container in seconds.", C, Labels::Container, 4,
     [](const Container& c) { return Stat(c, c.CPUSeconds); }},
    {"cpu_system_seconds_total", "total system CPU time spent for container in seconds.", C, Labels::Container, 4,
     [](const Container& c) { return Stat(c, c.CPUSystemSeconds); }},
    {"pids", "Container pid number.", G, Labels::Container, 4,
     [](const Container& c) { return Stat(c, c.PIDs); }},
    {"rootfs_size_bytes", "Container root filesystem size in bytes.", G, Labels::Container, 5,
     [](const Container& c) { return Number(c.RootfsSize); }},
    {"rw_size_bytes", "Container top read-write layer size in bytes.", G, Labels::Container, 5,
     [](const Container& c) { return Number(c.RwSize); }},
    {"block_input_total", "Container block input.", C, Labels::Container, 6,
     [](const Container& c) { return Stat(c, c.BlockInput); }},
    {"block_output_total", "Container block output.", C, Labels::Container, 6,
     [](const Container& c) { return Stat(c, c.BlockOutput); }},
    {"net_input_total", "Container network input.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetInputBytes); }},
    {"net_output_total", "Container network output.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetOutputBytes); }},
    {"net_input_packets_total", "Container network input packets.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetInputPackets); }},
    {"net_output_packets_total", "Container network output packets.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetOutputPackets); }},
    {"net_input_dropped_total", "Container network input dropped.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetInputDropped); }},
    {"net_output_dropped_total", "Container network output dropped.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetOutputDropped); }},
    {"net_input_errors_total", "Container network input errors.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetInputErrors); }},
    {"net_output_errors_total", "Container network output errors.", C, Labels::Container, 7,
     [](const Container& c) { return Stat(c, c.NetOutputErrors); }},
    {"restarts_total", "Container restarts count.", C, Labels::Container, 8,
     [](const Container& c) { return Number(c.RestartCount); }, true},
    {"oom_killed", "Container killed for lack of memory (1=killed,0=not killed).", G, Labels::Container, 8,
     [](const Container& c) { return Flag(c.OOMKilled); }, true},
    {"cpu_limit_cores", "Container CPU limit in cores.", G, Labels::Container, 8,
     [](const Container& c) { return c.CPULimitCores; }, true},
    {"health_failing_streak", "Container health check consecutive failures.", G, Labels::Container, 8,
     [](const Container& c) { return Number(c.HealthFailingStreak); }, true},
};

const std::vector<std::string> kInfoLabels = {"id", "image", "name", "pod_id", "pod_name", "ports"};
const std::vector<std::string> kContainerLabels = {"id", "pod_id", "pod_name"};

std::string_view LabelNameOf(Options::Label label) { return label == Options::Label::Name ? "name" : "image"; }

const std::string* FindLabel(const Container& c, std::string_view key) {
  auto it = std::lower_bound(c.Labels.begin(), c.Labels.end(), key,
                             [](const auto& label, std::string_view k) { return label.first < k; });
  return it != c.Labels.end() && it->first == key ? &it->second : nullptr;
}

void LeaveOut(logger::Logger& log, const Container& c, std::string_view key, std::string_view name,
              std::string_view winner) {
  log.Debug(fmt::format("Leaving out container label {}: its label name {} is taken by {}", key, name, winner),
            {{"container", c.ID}});
}

// A container's two label sets, built once for all its samples; infoDesc
// is set when its info labels are its own (every engine label).
struct LabelSets {
  const std::vector<std::string>& For(Labels labels) const { return labels == Labels::Info ? info : container; }

  std::vector<std::string> info;
  std::vector<std::string> container;
  DescPtr infoDesc;
};

// What the containers of one scrape share when every engine label is asked
// for: containers of one project carry the same keys, so each key's name is
// made once and each set of names has one descriptor, checked once by the
// gather.
struct EngineLabelCache {
  std::unordered_map<std::string, std::string> names;  // key -> label name
  std::map<std::vector<std::string>, DescPtr> infoDescs;

  const std::string& NameOf(const std::string& key) {
    auto it = names.find(key);
    if (it == names.end()) it = names.emplace(key, EngineLabelName(key)).first;
    return it->second;
  }
};

LabelSets LabelsOf(const ContainerCollector& cc, const Container& c, EngineLabelCache& cache) {
  LabelSets sets{.info = {c.ID, c.Image, c.Name, c.PodID, c.PodName, c.Ports}, .container = {c.ID, c.PodID, c.PodName}};
  for (Options::Label label : cc.options.labelsOnEveryFamily) {
    sets.container.push_back(label == Options::Label::Name ? c.Name : c.Image);
  }
  for (const auto& [name, keys] : cc.engineLabelKeys) {
    const std::string* value = nullptr;
    std::string_view winner;
    for (const std::string& key : keys) {
      const std::string* v = FindLabel(c, key);
      if (!v) continue;
      if (value) {
        LeaveOut(*cc.logger, c, key, name, winner);
        continue;
      }
      value = v;
      winner = key;
    }
    sets.info.push_back(value ? *value : std::string());
  }
  if (cc.options.allEngineLabels && !c.Labels.empty()) {
    std::vector<std::string> names = kInfoLabels;
    std::unordered_map<std::string_view, std::string_view> taken;  // label name -> the key that gave it
    for (const auto& [key, value] : c.Labels) {
      const std::string& name = cache.NameOf(key);
      if (auto it = taken.find(name); it != taken.end()) {
        LeaveOut(*cc.logger, c, key, name, it->second);
        continue;
      }
      taken.emplace(name, key);
      names.push_back(name);
      sets.info.push_back(value);
    }
    DescPtr& desc = cache.infoDescs[names];
    if (!desc) desc = prometheus::NewDesc(cc.descs.front()->fqName, cc.descs.front()->help, std::move(names));
    sets.infoDesc = desc;
  }
  return sets;
}

}  // namespace

std::span<const Family> Families() { return kFamilies; }

std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger) {
  return NewCollector(std::make_shared<ToolSource>(core::Tool(std::move(containerTool)), logger), logger);
}

std::string EngineLabelName(std::string_view key) {
  std::string name = "label_";
  name.reserve(name.size() + key.size());
  for (size_t i = 0; i < key.size();) {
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
    size_t n = 1;
    while (n < length && i + n < key.size() && (static_cast<unsigned char>(key[i + n]) & 0xC0) == 0x80) ++n;
    i += n == length ? n : 1;
  }
  return name;
}

std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger,
                                                 Options options) {
  auto c = std::make_shared<ContainerCollector>();
  c->DefaultCollector.subsystem = kSubsystem;
  c->source = std::move(source);
  c->logger = &logger;
  c->options = std::move(options);

  if (!c->options.allEngineLabels) {
    std::vector<std::string> keys = c->options.engineLabels;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::string& key : keys) {
      std::string name = EngineLabelName(key);
      auto it = std::find_if(c->engineLabelKeys.begin(), c->engineLabelKeys.end(),
                             [&](const auto& entry) { return entry.first == name; });
      if (it == c->engineLabelKeys.end()) it = c->engineLabelKeys.insert(it, {std::move(name), {}});
      it->second.push_back(std::move(key));
    }
  }
  std::vector<std::string> infoLabels = kInfoLabels;
  for (const auto& [name, keys] : c->engineLabelKeys) infoLabels.push_back(name);
  std::vector<std::string> containerLabels = kContainerLabels;
  for (Options::Label label : c->options.labelsOnEveryFamily) containerLabels.emplace_back(LabelNameOf(label));

  for (const Family& f : kFamilies) {
    if (f.extra && !c->options.extraFamilies) {
      c->descs.emplace_back();
      continue;
    }
    c->descs.push_back(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, f.name), std::string(f.help),
                                           f.labels == Labels::Info ? infoLabels : containerLabels));
  }
  return c;
}

void ContainerCollector::Describe(prometheus::DescSink& sink) {
  for (const DescPtr& d : descs) {
    if (d) sink.Send(d);
  }
}

void ContainerCollector::Collect(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  if (auto r = CollectWithError(ctx, sink); !r) {
    logger->Warn("collector scrape failed",
                                  {{"subsystem", GetSubsystem()}, {"error", r.error()}});
  }
}

errors::Result<> ContainerCollector::CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  return CollectFrom(source->Containers(ctx), sink);
}

errors::Result<> ContainerCollector::CollectFrom(const errors::Result<Status>& records,
                                                 prometheus::SampleSink& sink) const {
  if (!records) return errors::Fail(records.error());
  const auto& containers = records->Containers;
  std::vector<LabelSets> labels;
  labels.reserve(containers.size());
  EngineLabelCache cache;
  for (const Container& c : containers) labels.push_back(LabelsOf(*this, c, cache));
  const std::span<const Family> families = kFamilies;
  for (size_t first = 0; first < families.size();) {
    size_t end = first + 1;
    while (end < families.size() && families[end].group == families[first].group) ++end;
    for (size_t i = 0; i < containers.size(); ++i) {
      for (size_t f = first; f < end; ++f) {
        const Family& family = families[f];
        if (!descs[f]) continue;
        if (auto value = family.value(containers[i])) {
          const DescPtr& desc = family.labels == Labels::Info && labels[i].infoDesc ? labels[i].infoDesc : descs[f];
          core::SendSample(sink, *logger, desc, family.type, *value, labels[i].For(family.labels), kDroppedSample);
        }
      }
    }
    first = end;
  }
  return {};
}

errors::Result<> ContainerCollector::parseInspectOutput(core::JSONParser& parser, std::string_view output,
                                                       Container& container) {
  return container::parseInspectOutput(parser, output, container);
}

int64_t ContainerCollector::parseHealthStatus(std::string_view text) { return container::parseHealthStatus(text); }

}  // namespace corvath::metrics::container
