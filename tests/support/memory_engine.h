#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/engine.h"

namespace corvath::testsupport {

// An engine held in memory: each kind answers with the reading set here, on
// every scrape. It goes through the same seam as the tool and the REST
// service (metrics::SourceEngine), so the collectors cannot tell it apart.
struct MemoryReadings {
  errors::Result<metrics::container::Status> containers = metrics::container::Status{};
  errors::Result<metrics::image::Status> images = metrics::image::Status{};
  errors::Result<metrics::pod::Status> pods = metrics::pod::Status{};
  errors::Result<metrics::network::Status> networks = metrics::network::Status{};
  errors::Result<metrics::volume::Status> volumes = metrics::volume::Status{};
  errors::Result<metrics::system::Status> system = metrics::system::Status{};
};

namespace memory_engine {
using Ctx = metrics::core::ScrapeContext;
struct MemoryContainers final : metrics::container::Source {
  explicit MemoryContainers(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<metrics::container::Status> Containers(const Ctx&) const override { return r->containers; }
  std::shared_ptr<const MemoryReadings> r;
};
struct MemoryImages final : metrics::image::Source {
  explicit MemoryImages(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<metrics::image::Status> Images(const Ctx&) const override { return r->images; }
  std::shared_ptr<const MemoryReadings> r;
};
struct MemoryPods final : metrics::pod::Source {
  explicit MemoryPods(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<metrics::pod::Status> Pods(const Ctx&) const override { return r->pods; }
  std::shared_ptr<const MemoryReadings> r;
};
struct MemoryNetworks final : metrics::network::Source {
  explicit MemoryNetworks(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<metrics::network::Status> Networks(const Ctx&) const override { return r->networks; }
  std::shared_ptr<const MemoryReadings> r;
};
struct MemoryVolumes final : metrics::volume::Source {
  explicit MemoryVolumes(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<metrics::volume::Status> Volumes(const Ctx&) const override { return r->volumes; }
  std::shared_ptr<const MemoryReadings> r;
};
struct MemorySystem final : metrics::system::Source {
  explicit MemorySystem(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<metrics::system::Status> Info(const Ctx&) const override { return r->system; }
  std::shared_ptr<const MemoryReadings> r;
};
}  // namespace memory_engine

// readsAtOnce as the fast mode and the REST service read; false as the
// sequential mode does. The kinds named in disabledKinds are switched off.
inline std::shared_ptr<metrics::Engine> NewMemoryEngine(MemoryReadings readings, bool readsAtOnce,
                                                        const std::vector<std::string>& disabledKinds = {}) {
  auto r = std::make_shared<const MemoryReadings>(std::move(readings));
  return std::make_shared<metrics::SourceEngine>(
      metrics::WithoutKinds(metrics::EngineSources{.containers = std::make_shared<memory_engine::MemoryContainers>(r),
                             .images = std::make_shared<memory_engine::MemoryImages>(r),
                             .pods = std::make_shared<memory_engine::MemoryPods>(r),
                             .networks = std::make_shared<memory_engine::MemoryNetworks>(r),
                             .volumes = std::make_shared<memory_engine::MemoryVolumes>(r),
                             .system = std::make_shared<memory_engine::MemorySystem>(r)},
                           disabledKinds),
      readsAtOnce);
}

}  // namespace corvath::testsupport
