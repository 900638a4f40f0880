/*
 * Presents several engines as one collector whose samples carry an engine label. EngineLabelled
 * rewrites the descriptors and samples of one engine; EngineSet makes these wrappers and publishes
 * them as a snapshot that is replaced, not changed. Describe, Collect and Names take the snapshot
 * once under mu_ and go on without the lock, while the discovering thread may publish the next
 * one. An engine that left the set therefore lives until the last scrape using it ends.
 */
#include "internal/metrics/engines/engines.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/podman.h"

namespace corvath::metrics {
namespace {

// Label values are matched to names by position, so the label goes last here, just as
// LabellingSink::Send appends its value last.
prometheus::DescPtr WithEngineLabel(const prometheus::MetricDesc& desc) {
  std::vector<std::string> labels = desc.variableLabels;
  labels.emplace_back(kEngineLabel);
  return prometheus::NewDesc(desc.fqName, desc.help, std::move(labels));
}

// Gives every sample the engine label on the way to out.
class LabellingSink final : public prometheus::SampleSink {
 public:
  using DescMap = std::unordered_map<const prometheus::MetricDesc*, prometheus::DescPtr>;
  // Keeps references only; descs, value and out must outlive the sink, which lives for one
  // EngineLabelled::Collect call.
  LabellingSink(const DescMap& descs, const std::string& value, prometheus::SampleSink& out)
      : descs_(descs), value_(value), out_(out) {}

  void Send(prometheus::MetricSample sample) override {
    sample.desc = Mapped(sample.desc);
    sample.labelValues.push_back(value_);
    out_.Send(std::move(sample));
  }

 private:
  prometheus::DescPtr Mapped(const prometheus::DescPtr& desc) {
    if (auto it = descs_.find(desc.get()); it != descs_.end()) return it->second;
    // Made while collecting (the container labels' info families): kept for
    // this collection only, so that such descriptors cannot pile up.
    auto [it, fresh] = made_.try_emplace(desc.get());
    // The original is held beside its mapping because the key is its address: once freed, that
    // address could be reused by another descriptor, which would then get the wrong mapping.
    if (fresh) it->second = {desc, WithEngineLabel(*desc)};
    return it->second.second;
  }

  const DescMap& descs_;
  const std::string& value_;
  prometheus::SampleSink& out_;
  std::unordered_map<const prometheus::MetricDesc*, std::pair<prometheus::DescPtr, prometheus::DescPtr>> made_;
};

}  // namespace

EngineLabelled::EngineLabelled(std::string name, std::shared_ptr<prometheus::Collector> inner)
    : name_(std::move(name)), inner_(std::move(inner)) {
  prometheus::VectorDescSink own;
  inner_->Describe(own);
  for (auto& desc : own.descs) {
    // A descriptor sent twice is mapped and described once. Moving it into described_ keeps the
    // object, and so the address used as key, alive.
    auto [it, fresh] = descs_.try_emplace(desc.get());
    if (!fresh) continue;
    it->second = WithEngineLabel(*desc);
    described_.push_back(std::move(desc));
  }
}

void EngineLabelled::Describe(prometheus::DescSink& sink) {
  // Goes through described_ since descs_ has no order; each entry there was given its mapping by
  // the constructor, so at() finds it.
  for (const auto& desc : described_) sink.Send(descs_.at(desc.get()));
}

void EngineLabelled::Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) {
  LabellingSink labelled(descs_, name_, sink);
  inner_->Collect(ctx, labelled);
}

EngineSet::EngineSet(std::vector<EngineEntry> listed, EngineSetSettings settings) : settings_(std::move(settings)) {
  for (const auto& entry : listed) {
    listed_.push_back(Make(entry));
    listedNames_.insert(entry.name);
    if (!entry.settings.socket.empty()) listedSockets_.insert(entry.settings.socket);
  }
  current_ = std::make_shared<const Engines>(listed_);
  if (!settings_.discovery) return;
  discovery_.emplace(*settings_.discovery, settings_.logs.collectors);
  // The first scan runs on the constructing thread before timer_ starts, so the engines present
  // are in the set on return and discovered_ needs no lock.
  Rediscover();
  timer_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(wakeMu_);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so the wait ends at the interval or at a stop request.
      // Destroying timer_ makes that request, which spares the destructor the rest of the
      // interval.
      wake_.wait_for(lock, stop, discovery_->Settings().interval, [] { return false; });
      if (stop.stop_requested()) return;
      // wakeMu_ guards no data, it serves the wait alone, so it is not held during a scan.
      lock.unlock();
      Rediscover();
      lock.lock();
    }
  });
}

EngineSet::~EngineSet() = default;

std::shared_ptr<EngineLabelled> EngineSet::Make(const EngineEntry& entry) const {
  const Loggers& logs = settings_.logs;
  EngineSettings settings = entry.settings;
  // The observer is the set's, whatever keys the entry set.
  if (const EngineObserver& observe = settings_.defaults.observe) {
    // observe and prefix are captured by value, as the function outlives this call. For the entry
    // "system" a kind "ps" is reported as "system/ps".
    settings.observe = [observe, prefix = entry.name + "/"](std::string_view kind, bool ok, double seconds) {
      observe(prefix + std::string(kind), ok, seconds);
    };
  }
  auto engine = NewEngine(settings, logs);
  auto wrapper =
      core::NewScrapeCollector(NewPodmanCollector(logs, std::move(engine), settings_.containerOptions), logs.collectors);
  wrapper->engine = entry.name;
  return std::make_shared<EngineLabelled>(entry.name, std::move(wrapper));
}

std::shared_ptr<const EngineSet::Engines> EngineSet::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void EngineSet::Rediscover() {
  const auto found = discovery_->Scan();
  // Starting from listed_ keeps the listed engines first and in the set whatever the scan finds.
  Engines next = listed_;
  std::map<std::string, std::pair<std::string, std::shared_ptr<EngineLabelled>>> kept;
  for (const FoundEngine& f : found) {
    // What the operator listed is read as listed.
    if (listedNames_.contains(f.name) || listedSockets_.contains(f.socket)) continue;
    auto it = discovered_.find(f.name);
    std::shared_ptr<EngineLabelled> engine;
    // An engine with the same name and socket is carried over as the same object, with whatever it
    // has kept; a changed socket gets a new one.
    if (it != discovered_.end() && it->second.first == f.socket) {
      engine = it->second.second;
    } else {
      EngineEntry entry{.name = f.name, .settings = settings_.defaults};
      entry.settings.socket = f.socket;
      engine = Make(entry);
    }
    // Copied into kept before the move on the next line empties engine.
    kept.emplace(f.name, std::pair{f.socket, engine});
    next.push_back(std::move(engine));
  }
  discovered_ = std::move(kept);
  auto snapshot = std::make_shared<const Engines>(std::move(next));
  // The snapshot is complete before the lock is taken, so scrapes do not wait for engines being
  // made.
  std::lock_guard lock(mu_);
  current_ = std::move(snapshot);
}

std::vector<std::string> EngineSet::Names() const {
  std::vector<std::string> names;
  // Held here: a range over the snapshot alone would outlive it.
  const auto engines = Current();
  for (const auto& e : *engines) names.push_back(e->Name());
  return names;
}

void EngineSet::Describe(prometheus::DescSink& sink) {
  // Every engine has the same families: each is described once.
  std::set<std::string> sent;
  prometheus::VectorDescSink all;
  const auto engines = Current();
  for (const auto& e : *engines) e->Describe(all);
  for (auto& desc : all.descs) {
    // insert reports false for a family name seen before, so the first engine's descriptor is the
    // one sent.
    if (sent.insert(desc->fqName).second) sink.Send(std::move(desc));
  }
}

void EngineSet::Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) {
  const auto engines = Current();
  // Each engine writes to a buffer of its own, so sink is used by the calling thread alone. The
  // vector is sized up front because the threads hold references into it.
  std::vector<prometheus::VectorSampleSink> read(engines->size());
  {
    // The jthreads join at the end of this block, before read is looked at. Three engines take two
    // threads, as the first one is read on the calling thread.
    std::vector<std::jthread> others;
    others.reserve(engines->size());
    for (std::size_t i = 1; i < engines->size(); ++i) {
      others.emplace_back([&, i] { (*engines)[i]->Collect(ctx, read[i]); });
    }
    if (!engines->empty()) (*engines)[0]->Collect(ctx, read[0]);
  }
  for (auto& one : read) {
    for (auto& sample : one.samples) sink.Send(std::move(sample));
  }
}

}  // namespace corvath::metrics
