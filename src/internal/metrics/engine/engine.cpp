#include "internal/metrics/engine/engine.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "pkg/format/duration.h"
#include "pkg/format/size.h"
#include "pkg/restclient/client.h"

namespace corvath::metrics {
namespace {

errors::Error KeyError(std::string_view prefix, std::string_view key, std::string_view value, std::string_view why) {
  return errors::Error::New(fmt::format("invalid {}.{} \"{}\": {}", prefix, key, value, why));
}

// The duration text of prefix.key into out, unless text is empty (the key is absent).
errors::Result<> ReadDuration(std::string_view prefix, std::string_view key, const std::string& text,
                              std::chrono::nanoseconds& out) {
  if (text.empty()) return {};
  auto d = format::ParseDuration(text);
  if (!d) return errors::Fail(KeyError(prefix, key, text, d.error().Text()));
  if (*d < std::chrono::nanoseconds::zero()) return errors::Fail(KeyError(prefix, key, text, "negative duration"));
  out = *d;
  return {};
}

// The watch keys of the engine block; they hold for every engine of a list.
errors::Result<> ReadWatchSettings(const exporter::EngineConfig& e, EngineSettings& s) {
  s.watch = e.Watch;
  if (auto r = ReadDuration("engine", "resync", e.Resync, s.resync); !r) return r;
  if (s.resync == std::chrono::nanoseconds::zero()) {
    return errors::Fail(KeyError("engine", "resync", e.Resync, "the duration must be more than 0"));
  }
  std::chrono::nanoseconds interval{0};
  if (auto r = ReadDuration("engine", "stats_interval", e.StatsInterval, interval); !r) return r;
  // The engine takes its statistics interval in whole seconds.
  if (interval % std::chrono::seconds(1) != std::chrono::nanoseconds::zero()) {
    return errors::Fail(KeyError("engine", "stats_interval", e.StatsInterval, "want whole seconds"));
  }
  // Only the watched engine keeps readings between scrapes.
  if (interval > std::chrono::nanoseconds::zero() && !s.watch) {
    return errors::Fail(
        KeyError("engine", "stats_interval", e.StatsInterval, "streamed statistics need engine.watch: true"));
  }
  s.statsInterval = std::chrono::duration_cast<std::chrono::seconds>(interval);
  return {};
}

}  // namespace

core::WorkObserver ObserverOf(const EngineObserver& observe, std::string_view kind) {
  if (!observe) return {};
  return [observe, kind = std::string(kind)](bool ok, double seconds) { observe(kind, ok, seconds); };
}

std::shared_ptr<budget::MemoryBudget> NewAnswerBudget(const EngineSettings& settings) {
  return std::make_shared<budget::MemoryBudget>(settings.maxOutput);
}

errors::Result<EngineSettings> ReadEngineSettings(const exporter::Config& cfg) {
  EngineSettings s;
  s.podmanPath = cfg.PodmanPath;
  if (auto r = ApplyEngineKeys(cfg.Engine, "engine", s); !r) return errors::Fail(r.error());
  if (auto r = ReadWatchSettings(cfg.Engine, s); !r) return errors::Fail(r.error());
  return s;
}

errors::Result<> ApplyEngineKeys(const exporter::EngineConfig& e, std::string_view prefix, EngineSettings& s) {
  const auto KeyError = [prefix](std::string_view key, std::string_view value, std::string_view why) {
    return metrics::KeyError(prefix, key, value, why);
  };
  if (e.Mode == "fast") s.mode = EngineMode::Fast;
  else if (e.Mode == "sequential") s.mode = EngineMode::Sequential;
  else if (!e.Mode.empty()) return errors::Fail(KeyError("mode", e.Mode, "want sequential or fast"));

  if (auto r = ReadDuration(prefix, "info_ttl", e.InfoTTL, s.infoTTL); !r) return errors::Fail(r.error());
  if (!e.Socket.empty()) {
    auto path = restclient::SocketPath(e.Socket);
    if (!path) return errors::Fail(KeyError("socket", e.Socket, path.error().Text()));
    s.socket = *path;
  }
  if (!e.MaxOutput.empty()) {
    auto size = format::ParseSize(e.MaxOutput);
    if (!size) return errors::Fail(KeyError("max_output", e.MaxOutput, size.error().Text()));
    if (*size == 0) return errors::Fail(KeyError("max_output", e.MaxOutput, "the size must be more than 0"));
    s.maxOutput = static_cast<std::size_t>(std::min<uint64_t>(*size, std::numeric_limits<std::size_t>::max()));
  }
  if (!e.Nice.empty()) {
    int nice = -1;
    auto [end, ec] = std::from_chars(e.Nice.data(), e.Nice.data() + e.Nice.size(), nice);
    if (ec != std::errc() || end != e.Nice.data() + e.Nice.size() || nice < 0 || nice > 19) {
      return errors::Fail(KeyError("nice", e.Nice, "want a whole number from 0 to 19"));
    }
    s.nice = nice;
  }
  return {};
}

void EngineSources::Put(std::string_view kind, std::shared_ptr<const core::AnySource> source) {
  sources_.insert_or_assign(std::string(kind), std::move(source));
}

std::shared_ptr<const core::AnySource> EngineSources::Find(std::string_view kind) const {
  auto found = sources_.find(kind);
  return found == sources_.end() ? nullptr : found->second;
}

}  // namespace corvath::metrics
