/*
 * Checks collectors as they are registered and gathers from those accepted. A registration holds
 * the lock exclusively while it compares descriptors and changes the shared members; a gather
 * holds it shared just long enough to copy them, then collects without it. Both ways to gather go
 * through one template that fixes the order of the steps and leaves the use of the outcome to its
 * caller.
 */
#include "pkg/prometheus/registry.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "pkg/prometheus/gather.h"
#include "pkg/prometheus/names.h"

namespace corvath::prometheus {

using detail::DescProblem;
using detail::SameDimensions;

errors::Result<> GatherRegistry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return errors::Fail("cannot register a nil collector");

  VectorDescSink sink;
  // Called before the lock is taken, so a slow Describe holds up no gather.
  collector->Describe(sink);

  std::unique_lock lock(mu_);
  if (sink.descs.empty()) {
    collectors_.push_back(Entry{std::move(collector), false, {}});
    return {};
  }

  std::map<std::string, DescPtr, std::less<>> fresh;
  std::optional<std::string> duplicate;
  for (const auto& desc : sink.descs) {
    if (!desc) return errors::Fail("collector announced an empty descriptor");
    if (auto problem = DescProblem(*desc)) {
      return errors::Fail(fmt::format("descriptor {} is invalid: {}", DescString(*desc), *problem));
    }
    if (auto it = registeredDescs_->find(desc->fqName); it != registeredDescs_->end()) {
      if (!SameDimensions(*it->second, *desc)) {
        return errors::Fail(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has different "
            "label names or a different help string",
            DescString(*desc)));
      }
      // Held back, so that a repeated collector gets the more fitting error below: with {a, b}
      // registered, {b, a} fails as a duplicate collector, {a, c} as a duplicate descriptor.
      duplicate = fmt::format("descriptor {} already exists with the same fully-qualified name and const label values",
                              DescString(*desc));
    }
    // The same descriptor twice from one collector is harmless.
    if (auto it = fresh.find(desc->fqName); it != fresh.end()) {
      if (!SameDimensions(*it->second, *desc)) {
        return errors::Fail(fmt::format(
            "descriptors reported by collector have inconsistent label names or help strings for the same "
            "fully-qualified name, offending descriptor: {}",
            DescString(*desc)));
      }
      continue;
    }
    fresh.emplace(desc->fqName, desc);
  }

  std::vector<std::string> names;
  // The map yields names sorted and without repeats, so the order of announcement does not matter
  // in the comparison.
  for (const auto& [name, _] : fresh) names.push_back(name);
  for (const auto& entry : collectors_) {
    if (entry.checked && entry.descNames == names) {
      return errors::Fail("duplicate metrics collector registration attempted");
    }
  }
  if (duplicate) return errors::Fail(*duplicate);

  // Nothing has changed up to here, so a failed registration leaves the registry as it was.
  auto merged = std::make_shared<DescMap>(*registeredDescs_);
  merged->merge(fresh);
  registeredDescs_ = std::move(merged);
  collectors_.push_back(Entry{std::move(collector), true, std::move(names)});
  return {};
}

template <typename Finish>
auto GatherRegistry::Run(const GatherContext& ctx, Finish&& finish) const {
  std::vector<Entry> collectors;
  std::shared_ptr<const DescMap> registered;
  {
    std::shared_lock lock(mu_);
    // The copied entries share ownership, and a Register during the collection shows up in the
    // next gather.
    collectors = collectors_;
    registered = registeredDescs_;
  }
  // Only a size hint, so relaxed order is enough.
  detail::GatherRun run(lastSampleCount_.load(std::memory_order_relaxed), std::move(registered));
  run.CollectAll(collectors, ctx);
  // Comes before the checks, so a gather that then fails has still reported its samples.
  if (ctx.seen) ctx.seen(run.Samples());
  lastSampleCount_.store(run.SampleCount(), std::memory_order_relaxed);
  run.CheckAndFile();
  run.SortAndFindDuplicates();
  // run ends with this call, so finish must not return references into it.
  return finish(run);
}

errors::Result<std::vector<MetricFamily>> GatherRegistry::Gather(const GatherContext& ctx) const {
  return Run(ctx, [](detail::GatherRun& run) { return std::move(run).Result(); });
}

errors::Result<> GatherRegistry::GatherThen(
    const GatherContext& ctx, const std::function<void(const std::vector<detail::FamilyBuild>&)>& encode) const {
  return Run(ctx, [&](detail::GatherRun& run) -> errors::Result<> {
    if (auto failure = run.Failure()) return errors::Fail(std::move(*failure));
    encode(run.SortedFamilies());
    return {};
  });
}

}  // namespace corvath::prometheus
