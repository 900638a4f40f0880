/*
 * Keeps what the last scrape told about engines and containers and turns it into an HTML section
 * for the landing page. Record boils a gather's samples down to a Reading (engine results,
 * container counts per state, a capped list of troubled containers) and puts it in place of the
 * previous one. Render copies the current Reading and hands it to one helper per block of the
 * section. The two sides meet at last_, guarded by mu_, which is held for a move or a copy and not
 * during parsing or formatting.
 */
#include "internal/server/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace corvath::server {
namespace {

// Where the package puts the README; the page names its sections.
constexpr char kReadmePath[] = "/usr/share/doc/corvath/README.md";
constexpr std::string_view kReadmeSections[] = {"First hour", "Configuration file", "Engine modes",
                                                "Several engines", "Metric families", "Dashboard and alerts",
                                                "TLS and basic auth"};

// The sample values that count as trouble, for podman_container_state and podman_container_health
// in turn. kExited has to agree with case 5 of StateName.
constexpr int kExited = 5;
constexpr int kUnhealthy = 1;

// The status section's own look. Its rules are scoped to it, so the cards
// of the link list above do not reach its lists and tables.
constexpr std::string_view kStatusStyle = R"css(
		.status { width: 100%; max-width: 760px; margin: 32px auto 0; padding: 20px 24px; text-align: left;
			font-size: 15px; background: rgba(0, 0, 0, 0.14); border-radius: 16px; }
		.status h2 { margin: 0 0 12px; font-size: 22px; }
		.status h3 { margin: 18px 0 6px; font-size: 17px; }
		.status p { margin: 6px 0; }
		.status table { width: 100%; border-collapse: collapse; }
		.status th, .status td { padding: 4px 8px; border-bottom: 1px solid rgba(255, 255, 255, 0.25);
			vertical-align: top; }
		.status td code { overflow-wrap: anywhere; }
		.status th { font-weight: 700; }
		.status ul { max-width: none; margin: 0; padding-left: 20px; list-style: disc; }
		.status li { margin: 2px 0; padding: 0; background: none; border: 0; border-radius: 0; box-shadow: none;
			backdrop-filter: none; animation: none; transition: none; transform: none; }
		.status li:hover { transform: none; background: none; box-shadow: none; }
		.status .failed { color: #ffe0e0; font-weight: 700; }
		.status code { font-size: 14px; }
	)css";

constexpr std::string_view StateName(int state) {
  switch (state) {
    case 0: return "created";
    case 1: return "initialized";
    case 2: return "running";
    case 3: return "stopped";
    case 4: return "paused";
    case 5: return "exited";
    case 6: return "removing";
    case 7: return "stopping";
    default: return "unknown";
  }
}

// Container names and engine texts come from the engine: never markup.
void AppendHTML(std::string& out, std::string_view text) {
  // One pass over the input, so the ampersand that starts an inserted entity is not itself escaped
  // again. Both quote marks are covered, so the result also fits inside a quoted attribute value.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string HTML(std::string_view text) {
  std::string out;
  AppendHTML(out, text);
  return out;
}

// A reading recorded after the caller took its time can give a negative age, which is shown as 0.
// Divisions round down, and the limits keep at least two of the larger unit: 119 gives "119 s
// ago", 120 "2 min ago", 7199 "119 min ago" and 7200 "2 h ago".
std::string AgeText(std::chrono::seconds age) {
  const auto s = std::max<int64_t>(age.count(), 0);
  if (s < 120) return fmt::format("{} s ago", s);
  if (s < 7200) return fmt::format("{} min ago", s / 60);
  return fmt::format("{} h ago", s / 3600);
}

// Names and values are paired by position, up to the end of the shorter list. A missing label
// reads as empty, the same as one set to the empty string.
std::string_view LabelOf(const prometheus::MetricSample& s, std::string_view name) {
  const auto& names = s.desc->variableLabels;
  for (std::size_t k = 0; k < names.size() && k < s.labelValues.size(); ++k) {
    if (names[k] == name) return s.labelValues[k];
  }
  return {};
}

std::string EngineText(const std::string& name) { return name.empty() ? "podman" : name; }

}  // namespace

namespace {

// What one gather told of a container.
struct SeenContainer {
  // -1 means that no such sample came, and StateName shows it as "unknown"; exitCode starts at 0,
  // so a missing sample is no trouble. The views below are not copies and must not outlive the
  // samples passed to Record.
  int state = -1;
  int health = -1;
  double exitCode = 0;
  std::string_view engine, id, name;
};

enum class Family { Other, Success, Duration, State, Health, ExitCode, Info };

Family FamilyOf(const std::string& name) {
  if (!name.starts_with("podman_")) return Family::Other;
  if (name == "podman_scrape_collector_success") return Family::Success;
  if (name == "podman_scrape_collector_duration_seconds") return Family::Duration;
  if (name == "podman_container_state") return Family::State;
  if (name == "podman_container_health") return Family::Health;
  if (name == "podman_container_exit_code") return Family::ExitCode;
  if (name == "podman_container_info") return Family::Info;
  return Family::Other;
}

// An exit code counts in the exited state alone, so a non-zero code reported for a running
// container is ignored.
bool Troubled(const SeenContainer& c) {
  return c.health == kUnhealthy || (c.state == kExited && c.exitCode != 0);
}

// Repeats the two tests of Troubled; a condition added there needs a text here, or the list would
// show an empty reason. Both can hold at once and are then joined by a comma.
std::string WhyTroubled(const SeenContainer& c) {
  std::string why;
  if (c.health == kUnhealthy) why = "unhealthy";
  if (c.state == kExited && c.exitCode != 0) {
    why += fmt::format("{}exited with code {}", why.empty() ? "" : ", ", c.exitCode);
  }
  return why;
}

}  // namespace

void ReadingStatus::Record(const std::vector<prometheus::MetricSample>& samples, Clock::time_point at) {
  Reading r;
  r.at = at;
  // Engine and id, joined by a byte no label value of either holds.
  std::unordered_map<std::string, SeenContainer> containers;
  std::string key;
  // Finds or creates the entry, so a container's state, health, exit code and info samples may
  // come in any order. With the engine in the key, equal ids from two engines stay apart.
  const auto containerOf = [&](const prometheus::MetricSample& s) -> SeenContainer& {
    const std::string_view engine = LabelOf(s, "engine"), id = LabelOf(s, "id");
    key.assign(engine).append(1, '\x1f').append(id);
    SeenContainer& c = containers[key];
    c.engine = engine;
    c.id = id;
    return c;
  };
  bool read = false;
  // A family's samples come in a row: its name is looked at once a run.
  const prometheus::MetricDesc* lastDesc = nullptr;
  Family family = Family::Other;
  for (const auto& s : samples) {
    if (!s.desc) continue;
    if (s.desc.get() != lastDesc) {
      lastDesc = s.desc.get();
      family = FamilyOf(s.desc->fqName);
    }
    switch (family) {
      case Family::Other: break;
      case Family::Success:
        read = true;
        // operator[] creates the engine's entry, so an engine whose scrape failed is still listed.
        // A value other than 1 counts as a failure.
        r.engines[std::string(LabelOf(s, "engine"))].success = s.value == 1;
        break;
      case Family::Duration: r.engines[std::string(LabelOf(s, "engine"))].seconds = s.value; break;
      case Family::State: containerOf(s).state = static_cast<int>(s.value); break;
      case Family::Health: containerOf(s).health = static_cast<int>(s.value); break;
      case Family::ExitCode: containerOf(s).exitCode = s.value; break;
      case Family::Info: containerOf(s).name = LabelOf(s, "name"); break;
    }
  }
  // A gather without the scrape wrapper's samples read no engine.
  if (!read) return;

  std::vector<const SeenContainer*> troubled;
  for (const auto& [key, c] : containers) {
    ++r.states[std::string(c.engine)][c.state];
    if (Troubled(c)) troubled.push_back(&c);
  }
  // The map's order is arbitrary, so sorting comes before the cut below; otherwise the containers
  // shown could change from one reading to the next.
  std::sort(troubled.begin(), troubled.end(), [](const SeenContainer* a, const SeenContainer* b) {
    return std::tie(a->engine, a->name, a->id) < std::tie(b->engine, b->name, b->id);
  });
  r.troubled = troubled.size();
  for (const SeenContainer* c : troubled) {
    if (r.trouble.size() == kTroubleShown) break;
    r.trouble.push_back({std::string(c->engine), std::string(c->name), std::string(c->id), WhyTroubled(*c)});
  }

  // The whole Reading is replaced and nothing of the previous one is merged in. When scrapes
  // overlap, the last to get here wins, whatever its time.
  std::lock_guard lock(mu_);
  last_ = std::move(r);
}

std::string ReadingStatus::Render(Clock::time_point now) const {
  std::optional<Reading> r;
  {
    std::lock_guard lock(mu_);
    r = last_;
  }
  std::string out;
  fmt::format_to(std::back_inserter(out), "\n\t<style>{}</style>\n\t<section class=\"status\">\n\t\t<h2>Last reading</h2>\n",
                 kStatusStyle);
  // Without a reading the engine table still appears, with dashes for the configured engines; the
  // state and trouble blocks are left out.
  if (!r) out += "\t\t<p class=\"no-reading\">no reading yet</p>\n";
  RenderEngines(out, r ? &*r : nullptr, now);
  if (r) {
    RenderStates(out, *r);
    RenderTrouble(out, *r);
  }
  RenderDocs(out);
  out += "\t</section>\n";
  return out;
}

void ReadingStatus::RenderEngines(std::string& out, const Reading* r, Clock::time_point now) const {
  auto to = std::back_inserter(out);
  // The configured engines, then any the reading found besides (discovered).
  std::vector<EngineSetting> engines = engines_;
  if (r) {
    for (const auto& [name, _] : r->engines) {
      if (std::none_of(engines.begin(), engines.end(), [&](const EngineSetting& e) { return e.name == name; })) {
        engines.push_back({name, "discovered", "socket"});
      }
    }
  }
  out +=
      "\t\t<table class=\"engines\">\n\t\t\t<tr><th>Engine</th><th>Mode</th><th>Source</th><th>Last "
      "reading</th><th>Duration</th><th>Age</th></tr>\n";
  for (const auto& e : engines) {
    // A dash stays where there is no reading, or where the engine's entry lacks that sample. The
    // age belongs to the reading as a whole, so even a "not read" row shows it. These cells hold
    // markup made here and go out unescaped, unlike name, mode and source.
    std::string result = "&ndash;", duration = "&ndash;", age = "&ndash;";
    if (r) {
      age = AgeText(std::chrono::duration_cast<std::chrono::seconds>(now - r->at));
      if (auto it = r->engines.find(e.name); it != r->engines.end()) {
        if (it->second.success) {
          result = *it->second.success ? "<span class=\"ok\">succeeded</span>" : "<span class=\"failed\">failed</span>";
        }
        if (it->second.seconds) duration = fmt::format("{:.3f} s", *it->second.seconds);
      } else {
        result = "not read";
      }
    }
    fmt::format_to(to, "\t\t\t<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   HTML(EngineText(e.name)), HTML(e.mode), HTML(e.source), result, duration, age);
  }
  out += "\t\t</table>\n";
}

void ReadingStatus::RenderStates(std::string& out, const Reading& r) {
  auto to = std::back_inserter(out);
  out += "\t\t<h3>Containers by state</h3>\n";
  // Collects the codes of all engines first, since each row needs a cell for every engine. With
  // engine a at 3 running and b at 1 exited, the rows are running 3, 0 and exited 0, 1. The set
  // orders the rows by number, not by name.
  std::set<int> codes;
  for (const auto& [_, byState] : r.states) {
    for (const auto& [code, n] : byState) codes.insert(code);
  }
  if (codes.empty()) {
    out += "\t\t<p class=\"states\">no containers</p>\n";
    return;
  }
  out += "\t\t<table class=\"states\">\n\t\t\t<tr><th>State</th>";
  for (const auto& [engine, _] : r.states) fmt::format_to(to, "<th>{}</th>", HTML(EngineText(engine)));
  out += "</tr>\n";
  for (int code : codes) {
    fmt::format_to(to, "\t\t\t<tr><td>{}</td>", StateName(code));
    for (const auto& [_, byState] : r.states) {
      auto it = byState.find(code);
      fmt::format_to(to, "<td>{}</td>", it == byState.end() ? 0 : it->second);
    }
    out += "</tr>\n";
  }
  out += "\t\t</table>\n";
}

void ReadingStatus::RenderTrouble(std::string& out, const Reading& r) {
  auto to = std::back_inserter(out);
  out += "\t\t<h3>Containers in trouble</h3>\n";
  if (r.troubled == 0) {
    out += "\t\t<p class=\"trouble\">none unhealthy or exited with a non-zero code</p>\n";
    return;
  }
  out += "\t\t<ul class=\"trouble\">\n";
  for (const auto& t : r.trouble) {
    // The id is cut to 12 characters before escaping, so that no entity is cut in half; a shorter
    // id is shown whole.
    fmt::format_to(to, "\t\t\t<li><strong>{}</strong> <code>{}</code>{}: {}</li>\n", HTML(t.name),
                   HTML(t.id.substr(0, 12)), t.engine.empty() ? "" : " on " + HTML(t.engine), HTML(t.why));
  }
  // If 12 containers were troubled and 10 of them kept, this would read "and 2 more".
  if (r.troubled > r.trouble.size()) {
    fmt::format_to(to, "\t\t\t<li class=\"more\">and {} more</li>\n", r.troubled - r.trouble.size());
  }
  out += "\t\t</ul>\n";
}

void ReadingStatus::RenderDocs(std::string& out) {
  auto to = std::back_inserter(out);
  fmt::format_to(to, "\t\t<h3>Documentation</h3>\n\t\t<p class=\"docs\">On this host: <code>{}</code>, sections ",
                 kReadmePath);
  // Path and section names are constants of this file and go in unescaped.
  for (std::size_t k = 0; k < std::size(kReadmeSections); ++k) {
    fmt::format_to(to, "{}&ldquo;{}&rdquo;", k == 0 ? "" : ", ", kReadmeSections[k]);
  }
  out += "; and <code>man corvath</code>.</p>\n";
}

}  // namespace corvath::server
