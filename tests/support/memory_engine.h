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
// The reading of one kind, the field of MemoryReadings that holds it.
template <typename Status, errors::Result<Status> MemoryReadings::*field>
struct MemoryKind final : metrics::core::Source<Status> {
  explicit MemoryKind(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<Status> Read(const Ctx&) const override { return (*r).*field; }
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
      .images = std::make_shared<memory_engine::MemoryKind<metrics::image::Status, &MemoryReadings::images>>(r),
      .pods = std::make_shared<memory_engine::MemoryKind<metrics::pod::Status, &MemoryReadings::pods>>(r),
      .networks = std::make_shared<memory_engine::MemoryKind<metrics::network::Status, &MemoryReadings::networks>>(r),
      .volumes = std::make_shared<memory_engine::MemoryKind<metrics::volume::Status, &MemoryReadings::volumes>>(r),
      .system = std::make_shared<memory_engine::MemoryKind<metrics::system::Status, &MemoryReadings::system>>(r)},
                           disabledKinds),
      readsAtOnce);
}

}  // namespace corvath::testsupport
