// The YAML configuration file (--config): the common keys and the scrape
// settings.
#include <tuple>

#include "fuzz.h"
#include "internal/settings/file.h"
#include "internal/settings/file.h"
#include "internal/settings/settings.h"
#include "internal/settings/unpack.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

// Every field: the checks below must see a change to any key.
auto Fields(const settings::Config& c) {
  const auto& l = c.Logging;
  const auto& e = c.Engine;
  const auto& k = c.Containers;
  return std::tie(l.Level, l.LogPath, l.MaxSize, l.MaxAge, c.Address, c.Port, c.MetricsPath, c.PodmanPath, e.Mode,
                  e.InfoTTL, e.MaxOutput, e.Socket, e.Nice, e.Watch, e.Resync, e.StatsInterval, c.MaxConcurrentScrapes, c.WebConfigFile,
                  c.WebConfigFileNotAPath, c.Collectors, k.Include, k.Exclude, k.LabelsOnEveryFamily, k.EngineLabels,
                  k.ExtraFamilies, c.Engines, c.EnginesNotAList, c.DiscoverEngines);
}

bool Same(const settings::Config& a, const settings::Config& b) { return Fields(a) == Fields(b); }

bool Same(const config::Settings& a, const config::Settings& b) {
  return a.ScrapeUri == b.ScrapeUri && a.Insecure == b.Insecure;
}

// Decoding stores what the text says, so decoding it again changes nothing;
// text that is not YAML stores nothing at all.
template <typename Record, typename Decode>
void CheckDecode(std::string_view text, const Record& defaults, Decode&& decode) {
  Record once = defaults;
  auto r = decode(text, once);
  if (!r) {
    const std::string& why = r.error().Text();
    Check(why.starts_with("yaml: "), "a configuration error says yaml", why);
    if (!why.starts_with("yaml: unmarshal errors:")) Check(Same(once, defaults), "unreadable YAML stores nothing", text);
  }
  Record twice = once;
  auto again = decode(text, twice);
  Check(again.has_value() == r.has_value(), "decoding is repeatable", text);
  Check(Same(once, twice), "decoding twice stores the same", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  CheckDecode(text, settings::kDefaultConfig, [](std::string_view t, settings::Config& c) {
    auto r = settings::DecodeConfig(t, c);
    // Whatever was stored passes through the checks without harm.
    (void)settings::Check(c);
    return r;
  });
  CheckDecode(text, config::Settings{}, settings::DecodeSettings);
  return 0;
}
