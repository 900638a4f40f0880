#include "internal/exporter/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "pkg/files/files.h"
#include "pkg/format/duration.h"
#include "pkg/logger/logger.h"

namespace corvath::exporter {
namespace {

// ---- YAML decoding -------------------------------------------------------
//
// Scalars are resolved the way YAML 1.1 readers do (plain "yes" is a boolean,
// plain 8080 an integer, a quoted "8080" a string), so that a quoted number
// for an integer key is a type error rather than silently accepted.

enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsDecimalInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsPrefixedInt(std::string_view s, std::string_view prefix, int base) {
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  for (char c : s.substr(prefix.size())) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (digit >= base) return false;
  }
  return true;
}

bool IsFloat(std::string_view s) {
  if (OneOf(std::string(s), {".inf", ".Inf", ".INF", "+.inf", "-.inf", "-.Inf", "-.INF", "+.Inf", "+.INF", ".nan",
                             ".NaN", ".NAN"})) {
    return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

Kind KindOf(const YAML::Node& node) {
  if (node.IsNull()) return Kind::Null;
  if (node.IsSequence()) return Kind::Seq;
  if (node.IsMap()) return Kind::Map;
  const std::string& tag = node.Tag();
  const std::string& v = node.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Kind::Str;
  if (tag == "tag:yaml.org,2002:int") return Kind::Int;
  if (tag == "tag:yaml.org,2002:bool") return Kind::Bool;
  if (tag == "tag:yaml.org,2002:float") return Kind::Float;
  if (OneOf(v, {"~", "null", "Null", "NULL", ""})) return Kind::Null;
  if (OneOf(v, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return Kind::Bool;
  }
  if (IsDecimalInt(v) || IsPrefixedInt(v, "0x", 16) || IsPrefixedInt(v, "0o", 8)) return Kind::Int;
  if (IsFloat(v)) return Kind::Float;
  return Kind::Str;
}

std::string_view KindTag(Kind kind) {
  switch (kind) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Str: return "!!str";
    case Kind::Seq: return "!!seq";
    case Kind::Map: return "!!map";
  }
  return "!!str";
}

std::optional<int64_t> ParseInt(std::string value) {
  bool negative = false;
  std::string_view s = value;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Collects type errors while every other key is stored.
class Decoder {
 public:
  void TypeError(const YAML::Node& node, std::string_view into) {
    Kind kind = KindOf(node);
    std::string value;
    if (kind != Kind::Seq && kind != Kind::Map) {
      value = node.Scalar();
      if (value.size() > 10) value = value.substr(0, 7) + "...";
      value = " `" + value + "`";
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1, KindTag(kind), value, into));
  }

  // False (with the error noted) when node is neither null nor a mapping.
  bool Mapping(const YAML::Node& node, std::string_view into) {
    if (node.IsNull() || node.IsMap()) return true;
    TypeError(node, into);
    return false;
  }

  void String(const YAML::Node& node, std::string& out) {
    Kind kind = KindOf(node);
    if (kind == Kind::Null) return;
    if (kind == Kind::Seq || kind == Kind::Map) return TypeError(node, "string");
    out = node.Scalar();
  }

  void Int(const YAML::Node& node, int64_t& out) {
    Kind kind = KindOf(node);
    if (kind == Kind::Null) return;
    if (kind == Kind::Int) {
      if (auto v = ParseInt(node.Scalar())) {
        out = *v;
        return;
      }
    }
    TypeError(node, "int64");
  }

  void Bool(const YAML::Node& node, bool& out) {
    Kind kind = KindOf(node);
    if (kind == Kind::Null) return;
    if (kind == Kind::Bool) {
      out = OneOf(node.Scalar(), {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"});
      return;
    }
    TypeError(node, "bool");
  }

  // Duration text ("168h", "1h30m") or a whole number of nanoseconds.
  void Duration(const YAML::Node& node, std::chrono::nanoseconds& out) {
    Kind kind = KindOf(node);
    if (kind == Kind::Null) return;
    if (kind == Kind::Int) {
      if (auto v = ParseInt(node.Scalar())) {
        out = std::chrono::nanoseconds(*v);
        return;
      }
    } else if (kind == Kind::Str) {
      if (auto d = format::ParseDuration(node.Scalar())) {
        out = *d;
        return;
      }
    }
    TypeError(node, "time.Duration");
  }

  // A list of texts; a null entry is the empty text.
  void StringList(const YAML::Node& node, std::vector<std::string>& out) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return TypeError(node, "[]string");
    std::vector<std::string> texts;
    for (const auto& entry : node) {
      if (!entry.IsScalar() && !entry.IsNull()) return TypeError(entry, "string");
      texts.push_back(entry.IsScalar() ? entry.Scalar() : std::string());
    }
    out = std::move(texts);
  }

  errors::Result<> Result() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return errors::Fail(text);
  }

 private:
  std::vector<std::string> errors_;
};

// The first document of text; a syntax error is given back as an error.
errors::Result<YAML::Node> LoadFirstDocument(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return errors::Fail("yaml: " + e.msg);
    return errors::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return errors::Fail(std::string("yaml: ") + e.what());
  }
}

// Handler that only notices whether the parser found a document.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// True when text holds at least one YAML document (comments alone do not).
errors::Result<bool> HasDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    IgnoreEvents events;
    return parser.HandleNextDocument(events);
  } catch (const YAML::Exception& e) {
    return errors::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

std::string KeyOf(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : std::string(); }

// A list of texts. Anything else is noted as a type error and also kept
// apart, so that it stops start-up instead of quietly serving on address
// and port.
void DecodeListen(const YAML::Node& value, Config& cfg, Decoder& d) {
  if (value.IsNull()) return;
  cfg.ListenNotAList = true;
  if (!value.IsSequence()) return d.TypeError(value, "[]string");
  std::vector<std::string> addresses;
  for (const auto& entry : value) {
    if (!entry.IsScalar() && !entry.IsNull()) return d.TypeError(entry, "string");
    addresses.push_back(entry.IsScalar() ? entry.Scalar() : std::string());
  }
  cfg.Listen = std::move(addresses);
  cfg.ListenNotAList = false;
}

// The engine keys an entry of engines may override.
void DecodeEngineKey(const std::string& k, const YAML::Node& value, EngineConfig& e, Decoder& d) {
  if (k == "mode") d.String(value, e.Mode);
  else if (k == "info_ttl") d.String(value, e.InfoTTL);
  else if (k == "max_output") d.String(value, e.MaxOutput);
}

// A list of mappings; what is not (the list or an entry) is kept apart, as
// for listen, so that it stops start-up.
void DecodeEngines(const YAML::Node& value, Config& cfg, Decoder& d) {
  if (value.IsNull()) return;
  cfg.EnginesNotAList = !value.IsSequence();
  if (cfg.EnginesNotAList) return d.TypeError(value, "[]exporter.EngineEntryConfig");
  std::vector<EngineEntryConfig> entries;
  for (const auto& node : value) {
    EngineEntryConfig& entry = entries.emplace_back();
    if (!node.IsMap()) {
      entry.NotAMapping = node.IsScalar() ? node.Scalar() : node.IsSequence() ? "a list" : "null";
      continue;
    }
    for (const auto& inner : node) {
      const std::string k = KeyOf(inner.first);
      if (k == "name") d.String(inner.second, entry.Name);
      else if (k == "socket") d.String(inner.second, entry.Socket);
      else if (k == "tool") d.String(inner.second, entry.Tool);
      else if (k == "mode" || k == "info_ttl" || k == "max_output") DecodeEngineKey(k, inner.second, entry.Engine, d);
      else if (entry.UnknownKey.empty()) entry.UnknownKey = k;
    }
  }
  cfg.Engines = std::move(entries);
}

}  // namespace

errors::Result<std::string> ReadConfigFile(const std::string& path) {
  return files::ReadWholeFile(path, {.nonBlocking = true});
}

errors::Result<> DecodeConfig(std::string_view text, Config& cfg) {
  auto root = LoadFirstDocument(text);
  if (!root) return errors::Fail(root.error());
  Decoder d;
  if (!d.Mapping(*root, "exporter.Config")) return d.Result();
  if (root->IsNull()) return {};
  for (const auto& pair : *root) {
    const std::string key = KeyOf(pair.first);
    const YAML::Node& value = pair.second;
    if (key == "log") {
      if (!d.Mapping(value, "logger.Config") || value.IsNull()) continue;
      for (const auto& inner : value) {
        const std::string k = KeyOf(inner.first);
        if (k == "level") d.String(inner.second, cfg.Logging.Level);
        else if (k == "log_path") d.String(inner.second, cfg.Logging.LogPath);
        else if (k == "max_size") d.String(inner.second, cfg.Logging.MaxSize);
        else if (k == "max_age") d.Duration(inner.second, cfg.Logging.MaxAge);
      }
    } else if (key == "address") {
      d.String(value, cfg.Address);
    } else if (key == "port") {
      d.Int(value, cfg.Port);
    } else if (key == "metricsPath") {
      d.String(value, cfg.MetricsPath);
    } else if (key == "podman_path") {
      d.String(value, cfg.PodmanPath);
    } else if (key == "exporter_metrics") {
      d.Bool(value, cfg.ExporterMetrics);
    } else if (key == "max_concurrent_scrapes") {
      d.Int(value, cfg.MaxConcurrentScrapes);
    } else if (key == "web_config_file") {
      cfg.WebConfigFileNotAPath = !value.IsNull() && !value.IsScalar();
      d.String(value, cfg.WebConfigFile);
    } else if (key == "listen") {
      DecodeListen(value, cfg, d);
    } else if (key == "engines") {
      DecodeEngines(value, cfg, d);
    } else if (key == "discover_engines") {
      d.Bool(value, cfg.DiscoverEngines);
    } else if (key == "collectors") {
      if (!d.Mapping(value, "map[string]bool") || value.IsNull()) continue;
      // Every name is kept whatever its value, so that a wrong one is still caught.
      std::vector<std::pair<std::string, bool>> kinds;
      for (const auto& inner : value) {
        bool on = true;
        d.Bool(inner.second, on);
        kinds.emplace_back(KeyOf(inner.first), on);
      }
      cfg.Collectors = std::move(kinds);
    } else if (key == "containers") {
      if (!d.Mapping(value, "exporter.ContainersConfig") || value.IsNull()) continue;
      auto& c = cfg.Containers;
      for (const auto& inner : value) {
        const std::string k = KeyOf(inner.first);
        if (k == "include") d.String(inner.second, c.Include);
        else if (k == "exclude") d.String(inner.second, c.Exclude);
        else if (k == "labels_on_every_family") d.StringList(inner.second, c.LabelsOnEveryFamily);
        else if (k == "engine_labels") d.StringList(inner.second, c.EngineLabels);
        else if (k == "extra_families") d.Bool(inner.second, c.ExtraFamilies);
      }
    } else if (key == "engine") {
      if (!d.Mapping(value, "exporter.EngineConfig") || value.IsNull()) continue;
      for (const auto& inner : value) {
        const std::string k = KeyOf(inner.first);
        if (k == "mode" || k == "info_ttl" || k == "max_output") DecodeEngineKey(k, inner.second, cfg.Engine, d);
        else if (k == "socket") d.String(inner.second, cfg.Engine.Socket);
        else if (k == "nice") d.String(inner.second, cfg.Engine.Nice);
        else if (k == "watch") d.Bool(inner.second, cfg.Engine.Watch);
        else if (k == "resync") d.String(inner.second, cfg.Engine.Resync);
        else if (k == "stats_interval") d.String(inner.second, cfg.Engine.StatsInterval);
      }
    }
  }
  return d.Result();
}

errors::Result<> DecodeSettings(std::string_view text, config::Settings& settings) {
  auto root = LoadFirstDocument(text);
  if (!root) return errors::Fail(root.error());
  Decoder d;
  if (!d.Mapping(*root, "config.Settings")) return d.Result();
  if (root->IsNull()) return {};
  for (const auto& pair : *root) {
    const std::string key = KeyOf(pair.first);
    if (key == "scrape_uri") d.String(pair.second, settings.ScrapeUri);
    else if (key == "insecure") d.Bool(pair.second, settings.Insecure);
  }
  return d.Result();
}

errors::Result<> Unpack(const std::string& path, config::Settings& record, logger::Logger& log) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log.Error(fmt::format("{} file not found", path));
    log.Debug("Use default config");
    return {};
  }
  auto text = ReadConfigFile(path);
  if (!text) {
    if (errors::Is(text.error(), files::ErrOpen())) log.Error("Failed to open config file: " + text.error().Text());
    return errors::Fail(text.error());
  }
  auto present = HasDocument(*text);
  if (!present) return errors::Fail(present.error());
  if (!*present) return errors::Fail("EOF");
  // Decoded into a copy: after a failure the caller goes on with the values
  // it had, as its "Use default config" line says.
  config::Settings decoded = record;
  if (auto ok = DecodeSettings(*text, decoded); !ok) return ok;
  record = std::move(decoded);
  return {};
}

}  // namespace corvath::exporter
