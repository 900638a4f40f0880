/*
 * Fills a Config from YAML text by way of tables that pair key names with storing functions.
 * DecodeConfig parses the text, looks up each top-level key in kKeys and either calls its store or
 * hands a nested block to DecodeBlock, which does the same with the block's own table. One Decoder
 * serves the whole pass and gathers type errors, so a wrong value does not stop the keys after it.
 * When the caller passes Notes, unknown keys, type errors and the lines of known keys are recorded
 * along the way.
 */
#include "internal/settings/file.h"

#include <fmt/format.h>

#include <optional>
#include <span>

#include "internal/settings/yaml.h"
#include "pkg/files/files.h"

namespace corvath::settings {
namespace {


// Where a key's value goes in the record; the decoder notes a wrong type.
using Store = void (*)(const YAML::Node& value, Decoder& d, Config& cfg);

// One key of the file: a value, or a block of keys (type names the block
// in type errors). A key without store is known but read elsewhere.
struct Key {
  std::string_view name;
  // May be null in kKeys alone: DecodeBlock calls store without testing it, so a key inside a
  // block table must have one.
  Store store = nullptr;
  std::string_view blockType = {};
  std::span<const Key> block = {};
};

// A null value leaves Listen as it was. An empty list sets it to an empty vector, which is not the
// same as unset. A list with a mapping or list inside makes StringList fail, so the flag is set
// and Listen is not touched.
void StoreListen(const YAML::Node& value, Decoder& d, Config& cfg) {
  if (value.IsNull()) return;
  // Anything but a list of texts is kept apart, so that it stops start-up
  // instead of quietly serving on address and port.
  std::vector<std::string> addresses;
  cfg.ListenNotAList = !d.StringList(value, addresses);
  if (!cfg.ListenNotAList) cfg.Listen = std::move(addresses);
}

void StoreWebConfigFile(const YAML::Node& value, Decoder& d, Config& cfg) {
  cfg.WebConfigFileNotAPath = !value.IsNull() && !value.IsScalar();
  d.String(value, cfg.WebConfigFile);
}

// Every name is kept whatever its value, so that a wrong one is still caught.
void StoreCollectors(const YAML::Node& value, Decoder& d, Config& cfg) {
  if (!d.Mapping(value, "map[string]bool") || value.IsNull()) return;
  std::vector<std::pair<std::string, bool>> kinds;
  for (const auto& inner : value) {
    // Starts as true so that a null or wrongly typed value leaves the kind on: podman: 5 records a
    // type error and still adds the pair (podman, true).
    bool on = true;
    d.Bool(inner.second, on);
    kinds.emplace_back(KeyOf(inner.first), on);
  }
  cfg.Collectors = std::move(kinds);
}

// The keys of the engine block an entry of engines may override, and the
// entry's own.
using EntryStore = void (*)(const YAML::Node& value, Decoder& d, EngineEntryConfig& entry);
struct EntryKey {
  std::string_view name;
  EntryStore store;
};
// mode, info_ttl, max_output and disk_usage_interval land in the nested Engine, the rest in the
// entry itself; socket fills e.Socket, not e.Engine.Socket. Values stay text here, so max_output:
// 64 is stored as "64".
const EntryKey kEntryKeys[] = {
    {"name", [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Name); }},
    {"socket", [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Socket); }},
    {"tool", [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Tool); }},
    {"mode", [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Engine.Mode); }},
    {"info_ttl", [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Engine.InfoTTL); }},
    {"max_output",
     [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Engine.MaxOutput); }},
    {"statistics", [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Statistics); }},
    {"disk_usage_interval",
     [](const YAML::Node& v, Decoder& d, EngineEntryConfig& e) { d.String(v, e.Engine.DiskUsageInterval); }},
};

// A list of mappings; what is not (the list or an entry) is kept apart, as
// for listen, so that it stops start-up.
void StoreEngines(const YAML::Node& value, Decoder& d, Config& cfg) {
  if (value.IsNull()) return;
  cfg.EnginesNotAList = !value.IsSequence();
  if (cfg.EnginesNotAList) return d.TypeError(value, "[]exporter.EngineEntryConfig");
  std::vector<EngineEntryConfig> entries;
  for (const auto& node : value) {
    // Added before the node is looked at, so entries[i] matches item i of the list, the numbering
    // NoteEntries uses. The reference holds for this round of the loop; the next emplace_back may
    // move the entries.
    EngineEntryConfig& entry = entries.emplace_back();
    if (!node.IsMap()) {
      entry.NotAMapping = node.IsScalar() ? node.Scalar() : node.IsSequence() ? "a list" : "null";
      continue;
    }
    for (const auto& inner : node) {
      const std::string k = KeyOf(inner.first);
      const auto* key = std::ranges::find(kEntryKeys, k, &EntryKey::name);
      // Decoding goes on after an unknown key, but the first one is what stays: with foo and then
      // bar in an entry, UnknownKey is foo.
      if (key != std::end(kEntryKeys)) key->store(inner.second, d, entry);
      else if (entry.UnknownKey.empty()) entry.UnknownKey = k;
    }
  }
  cfg.Engines = std::move(entries);
}

// The member a path of member pointers names, e.g. Field<&Config::Engine,
// &EngineConfig::Mode>(cfg) is cfg.Engine.Mode.
template <auto... Path>
auto& Field(Config& cfg) {
  // A left fold: two pointers give (cfg.*P1).*P2, a reference into cfg itself, so the store
  // functions below write straight into the record.
  return (cfg .* ... .* Path);
}
template <auto... Path>
void Text(const YAML::Node& v, Decoder& d, Config& c) {
  d.String(v, Field<Path...>(c));
}
template <auto... Path>
void Int(const YAML::Node& v, Decoder& d, Config& c) {
  d.Int(v, Field<Path...>(c));
}
template <auto... Path>
void Bool(const YAML::Node& v, Decoder& d, Config& c) {
  d.Bool(v, Field<Path...>(c));
}
template <auto... Path>
void Duration(const YAML::Node& v, Decoder& d, Config& c) {
  d.Duration(v, Field<Path...>(c));
}
template <auto... Path>
void Texts(const YAML::Node& v, Decoder& d, Config& c) {
  (void)d.StringList(v, Field<Path...>(c));
}

const Key kLogKeys[] = {
    {"level", Text<&Config::Logging, &logger::Config::Level>},
    {"log_path", Text<&Config::Logging, &logger::Config::LogPath>},
    {"max_size", Text<&Config::Logging, &logger::Config::MaxSize>},
    {"max_age", Duration<&Config::Logging, &logger::Config::MaxAge>},
};

const Key kEngineKeys[] = {
    {"mode", Text<&Config::Engine, &EngineConfig::Mode>},
    {"info_ttl", Text<&Config::Engine, &EngineConfig::InfoTTL>},
    {"max_output", Text<&Config::Engine, &EngineConfig::MaxOutput>},
    {"socket", Text<&Config::Engine, &EngineConfig::Socket>},
    {"nice", Text<&Config::Engine, &EngineConfig::Nice>},
    {"watch", Bool<&Config::Engine, &EngineConfig::Watch>},
    {"resync", Text<&Config::Engine, &EngineConfig::Resync>},
    {"stats_interval", Text<&Config::Engine, &EngineConfig::StatsInterval>},
    {"disk_usage_interval", Text<&Config::Engine, &EngineConfig::DiskUsageInterval>},
};

const Key kContainersKeys[] = {
    {"include", Text<&Config::Containers, &ContainersConfig::Include>},
    {"exclude", Text<&Config::Containers, &ContainersConfig::Exclude>},
    {"labels_on_every_family", Texts<&Config::Containers, &ContainersConfig::LabelsOnEveryFamily>},
    {"engine_labels", Texts<&Config::Containers, &ContainersConfig::EngineLabels>},
    {"extra_families", Bool<&Config::Containers, &ContainersConfig::ExtraFamilies>},
    {"statistics", Text<&Config::Containers, &ContainersConfig::Statistics>},
    {"lifecycle_counters", Bool<&Config::Containers, &ContainersConfig::LifecycleCounters>},
};

// The top level of the file.
const Key kKeys[] = {
    {"log", nullptr, "logger.Config", kLogKeys},
    {"address", Text<&Config::Address>},
    {"port", Int<&Config::Port>},
    {"metricsPath", Text<&Config::MetricsPath>},
    {"podman_path", Text<&Config::PodmanPath>},
    {"exporter_metrics", Bool<&Config::ExporterMetrics>},
    {"max_concurrent_scrapes", Int<&Config::MaxConcurrentScrapes>},
    {"web_config_file", StoreWebConfigFile},
    {"listen", StoreListen},
    {"engines", StoreEngines},
    {"discover_engines", Bool<&Config::DiscoverEngines>},
    {"collectors", StoreCollectors},
    {"containers", nullptr, "exporter.ContainersConfig", kContainersKeys},
    {"engine", nullptr, "exporter.EngineConfig", kEngineKeys},
    // Read by Unpack.
    {"scrape_uri"},
    {"insecure"},
};

// Names must match exactly, case included: metricspath does not find metricsPath. The result
// points into the static table, or is null for an unknown name.
const Key* Find(std::span<const Key> keys, std::string_view name) {
  auto key = std::ranges::find(keys, name, &Key::name);
  return key == keys.end() ? nullptr : &*key;
}

void Note(Notes* notes, const std::string& path, const YAML::Node& key) {
  // emplace keeps a line already stored for the path, so a key written twice is reported at its
  // first place.
  if (notes) notes->lines.emplace(path, LineOf(key));
}

void NoteUnknown(Notes* notes, const std::string& path, const YAML::Node& key) {
  if (notes) notes->unknownKeys.push_back({LineOf(key), fmt::format("unknown key \"{}\"", path)});
}

// A null block leaves its fields as they were; a list or scalar in its place is a type error
// naming blockType. Paths are joined with a dot, so mode inside engine is noted as engine.mode,
// the form in which failed checks name their keys.
void DecodeBlock(const Key& block, const YAML::Node& value, Decoder& d, Config& cfg, Notes* notes) {
  if (!d.Mapping(value, block.blockType) || value.IsNull()) return;
  for (const auto& pair : value) {
    const std::string path = fmt::format("{}.{}", block.name, KeyOf(pair.first));
    const Key* key = Find(block.block, KeyOf(pair.first));
    if (!key) {
      NoteUnknown(notes, path, pair.first);
      continue;
    }
    Note(notes, path, pair.first);
    key->store(pair.second, d, cfg);
  }
}

void NoteEntries(const YAML::Node& value, Notes* notes) {
  if (!notes || !value.IsSequence()) return;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const YAML::Node entry = value[i];
    // Indexes start at 0: socket in the second entry is noted as engines[1].socket. An entry that
    // is no mapping still gets its own line.
    notes->lines.emplace(fmt::format("engines[{}]", i), LineOf(entry));
    if (!entry.IsMap()) continue;
    for (const auto& pair : entry) notes->lines.emplace(fmt::format("engines[{}].{}", i, KeyOf(pair.first)), LineOf(pair.first));
  }
}

}  // namespace

errors::Result<std::string> ReadConfigFile(const std::string& path) {
  return files::ReadWholeFile(path, {.nonBlocking = true});
}

int Notes::LineOf(std::string_view key) const {
  auto found = lines.find(key);
  return found == lines.end() ? 0 : found->second;
}

// cfg is written key by key, so after a type error it holds new values for the well-typed keys and
// the former ones for the rest. A caller that wants all or nothing must pass a copy.
errors::Result<> DecodeConfig(std::string_view text, Config& cfg, Notes* notes) {
  auto root = LoadFirstDocument(text);
  if (!root) return errors::Fail(root.error());
  Decoder d;
  if (!d.Mapping(*root, "exporter.Config")) {
    // Added by hand because this path returns before d.Errors() is copied below. ReviewFile needs
    // typeErrors to be non-empty here to tell a wrong top level from text that did not parse,
    // which leaves notes untouched.
    if (notes) notes->typeErrors.push_back({LineOf(*root), "the top level is not a mapping of keys"});
    return d.Result();
  }
  if (root->IsNull()) return {};
  for (const auto& pair : *root) {
    const std::string name = KeyOf(pair.first);
    const Key* key = Find(kKeys, name);
    if (!key) {
      NoteUnknown(notes, name, pair.first);
      continue;
    }
    Note(notes, name, pair.first);
    // A key with neither block nor store, such as scrape_uri, has its line noted and is then
    // passed over, so it is not reported as unknown.
    if (!key->block.empty()) {
      DecodeBlock(*key, pair.second, d, cfg, notes);
    } else if (key->store) {
      key->store(pair.second, d, cfg);
      if (name == "engines") NoteEntries(pair.second, notes);
    }
  }
  if (notes) {
    for (const auto& e : d.Errors()) notes->typeErrors.push_back({e.line, e.text});
  }
  return d.Result();
}

}  // namespace corvath::settings
