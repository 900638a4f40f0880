#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/engines/discovery.h"
#include "internal/metrics/engine/engine.h"
#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

// The name of the label that tells the engines apart; always the last label.
inline constexpr std::string_view kEngineLabel = "engine";

// One engine to read: its name and how it is reached.
struct EngineEntry {
  std::string name;
  EngineSettings settings;  // socket set: its REST service; empty: the tool
};

// A collector whose every descriptor and sample gets the engine label, with
// name as its value, after its own labels. The descriptors are mapped once,
// when made; one the collector makes while collecting is mapped once per
// collection.
class EngineLabelled final : public prometheus::Collector {
 public:
  EngineLabelled(std::string name, std::shared_ptr<prometheus::Collector> inner);

  void Describe(prometheus::DescSink& sink) override;
  void Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) override;
  const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
  std::shared_ptr<prometheus::Collector> inner_;
  std::unordered_map<const prometheus::MetricDesc*, prometheus::DescPtr> descs_;
  std::vector<prometheus::DescPtr> described_;  // keeps descs_' keys alive, in order
};

// What every engine of a set is made with.
struct EngineSetSettings {
  Loggers logs;
  container::Options containerOptions;
  EngineSettings defaults;  // the engine block's, for discovered engines
  std::optional<DiscoverySettings> discovery;  // set: look for engines too
};

// Several engines as one collector: each read side by side within the
// scrape's bounds, with its own scrape wrapper samples, all labelled by
// engine. Under discovery the set is looked for again at every interval by
// a thread of its own, stopped when the set is destroyed; a scrape reads the
// set as it was when the scrape began.
class EngineSet final : public prometheus::Collector {
 public:
  EngineSet(std::vector<EngineEntry> listed, EngineSetSettings settings);
  ~EngineSet() override;

  void Describe(prometheus::DescSink& sink) override;
  void Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) override;
  // The engines read now, by name, listed ones first.
  std::vector<std::string> Names() const;

 private:
  using Engines = std::vector<std::shared_ptr<EngineLabelled>>;
  std::shared_ptr<EngineLabelled> Make(const EngineEntry& entry) const;
  std::shared_ptr<const Engines> Current() const;
  void Rediscover();

  EngineSetSettings settings_;
  Engines listed_;
  // A discovered engine of a listed name or socket is read as listed.
  std::set<std::string> listedNames_, listedSockets_;
  std::optional<Discovery> discovery_;
  // Touched only by the constructor and then the discovering thread: name ->
  // socket and engine.
  std::map<std::string, std::pair<std::string, std::shared_ptr<EngineLabelled>>> discovered_;
  mutable std::mutex mu_;
  std::shared_ptr<const Engines> current_;
  std::condition_variable_any wake_;
  std::mutex wakeMu_;
  std::jthread timer_;  // last: stopped and joined before the rest goes
};

}  // namespace corvath::metrics
