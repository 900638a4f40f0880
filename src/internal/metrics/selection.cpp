/*
 * Turns the configuration into a Selection: which kinds are off, which container names are kept,
 * and which labels and families containers report. ReadSelection checks the kinds first, then
 * compiles the name filter, then reads the label options; the first error ends it, so no half-read
 * Selection gets out. Expressions are compiled here once, which leaves only the matching to the
 * scrapes.
 */
#include "internal/metrics/selection.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/metrics/engine/kinds.h"

namespace corvath::metrics {
namespace {

errors::Error KeyError(std::string_view key, std::string_view value, std::string_view why) {
  return errors::Error::New(fmt::format("invalid {} \"{}\": {}", key, value, why));
}

// Compiled once and shared by every scrape; RE2 is safe for that.
errors::Result<std::shared_ptr<const RE2>> Compile(std::string_view key, const std::string& expression) {
  // An unset expression gives a null pointer, which the filter takes as no condition; compiled, it
  // would match the empty name alone.
  if (expression.empty()) return std::shared_ptr<const RE2>();
  RE2::Options options;
  // Keeps RE2 from logging the failure itself, as it is returned in the error below.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, options);
  if (!re->ok()) return errors::Fail(KeyError(key, expression, re->error()));
  return re;
}

errors::Result<std::function<bool(std::string_view)>> ContainerFilter(const exporter::ContainersConfig& c) {
  auto include = Compile("containers.include", c.Include);
  if (!include) return errors::Fail(include.error());
  auto exclude = Compile("containers.exclude", c.Exclude);
  if (!exclude) return errors::Fail(exclude.error());
  if (!*include && !*exclude) return std::function<bool(std::string_view)>();
  return [include = *include, exclude = *exclude](std::string_view name) {
    // The whole name must match, and exclude wins over include: with include web.* and exclude
    // web-test, web-1 is kept while web-test and db are not.
    if (include && !RE2::FullMatch(name, *include)) return false;
    return !(exclude && RE2::FullMatch(name, *exclude));
  };
}

errors::Result<> ReadContainerOptions(const exporter::ContainersConfig& c, container::Options& options) {
  using Label = container::Options::Label;
  for (const std::string& name : c.LabelsOnEveryFamily) {
    // pod_name is on every family already.
    if (name == "pod_name") continue;
    if (name != "name" && name != "image") {
      return errors::Fail(KeyError("containers.labels_on_every_family", name, "want name, image or pod_name"));
    }
    const Label label = name == "name" ? Label::Name : Label::Image;
    auto& labels = options.labelsOnEveryFamily;
    // Repeats are dropped and the first place counts: name, image, name gives Name, Image.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  for (const std::string& key : c.EngineLabels) {
    if (key.empty()) return errors::Fail(KeyError("containers.engine_labels", key, "want a label key or \"*\""));
    if (key == "*") options.allEngineLabels = true;
    else options.engineLabels.push_back(key);
  }
  // Done after the loop because a key may follow "*": a, *, b leaves no single keys, just
  // allEngineLabels.
  if (options.allEngineLabels) options.engineLabels.clear();
  options.extraFamilies = c.ExtraFamilies;
  return {};
}

}  // namespace

// A name that is no kind at all counts as enabled, as only switched-off kinds are listed.
bool Selection::Enabled(std::string_view kind) const {
  return std::find(disabledKinds.begin(), disabledKinds.end(), kind) == disabledKinds.end();
}

errors::Result<Selection> ReadSelection(const exporter::Config& cfg) {
  Selection s;
  const auto kinds = Kinds();
  for (const auto& [kind, on] : cfg.Collectors) {
    // Switched-off entries are checked too, so a misspelt kind is an error and not silently
    // ignored.
    if (std::ranges::find(kinds, kind, &KindDef::name) == kinds.end()) {
      // The hint names the kinds as it always has, not in the table's order.
      return errors::Fail(KeyError("collectors", kind, "want container, pod, image, network, volume or system"));
    }
  }
  for (const KindDef& def : kinds) {
    const std::string_view kind = def.name;
    // Of a kind named twice the last counts.
    auto last = std::find_if(cfg.Collectors.rbegin(), cfg.Collectors.rend(),
                             [&](const auto& entry) { return entry.first == kind; });
    // A kind that is not configured stays on; container on, then off, ends as off.
    if (last != cfg.Collectors.rend() && !last->second) s.disabledKinds.emplace_back(kind);
  }
  auto keep = ContainerFilter(cfg.Containers);
  if (!keep) return errors::Fail(keep.error());
  s.keepContainer = std::move(*keep);
  if (auto r = ReadContainerOptions(cfg.Containers, s.containerOptions); !r) return errors::Fail(r.error());
  return s;
}

}  // namespace corvath::metrics
