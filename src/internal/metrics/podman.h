#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/engine/engine.h"
#include "internal/metrics/engine/kept_collectors.h"
#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/engine/shared_read.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

namespace set_detail {
template <typename Rows>
struct CollectorsOf;
template <typename... Rows>
struct CollectorsOf<std::tuple<Rows...>> {
  using type = std::tuple<std::shared_ptr<const typename Rows::Collector>...>;
};
}  // namespace set_detail

// Every collector a set may run, in the order of the exposition: the kinds
// of the table, then what the engine keeps beside them (the lifecycle
// counts, and the disk usage of the volumes, the images and the system).
using SetCollectors = decltype(std::tuple_cat(
    std::declval<set_detail::CollectorsOf<KindRows>::type>(),
    std::declval<std::tuple<std::shared_ptr<const LifecycleCollector>, std::shared_ptr<const DiskUsageCollector>,
                            std::shared_ptr<const DiskUsageCollector>, std::shared_ptr<const DiskUsageCollector>>>()));
inline constexpr std::size_t kSetSlots = std::tuple_size_v<SetCollectors>;

template <typename Slots>
class CollectorSet;

// The engine collectors as one: every kind the engine reads, registered
// once, collected in a fixed order; the scrape wrapper times and reports on
// it as a whole. The engine decides whether a scrape reads the kinds in
// turn or all at once. A slot is empty when its kind is switched off or
// its engine keeps nothing for it.
template <std::size_t... I>
class CollectorSet<std::index_sequence<I...>> final {
 public:
  // What one scrape read, by slot; nothing for a slot it did not read.
  struct Snapshot {
    std::tuple<std::optional<typename std::tuple_element_t<I, SetCollectors>::element_type::Reading>...> readings;
    // The scrape's deadline passed before every kind was read.
    bool timedOut = false;
  };

  // names: the kind each slot is asked for with (collect[]).
  CollectorSet(std::shared_ptr<Engine> engine, SetCollectors collectors, std::array<std::string, kSetSlots> names);

  // Stops at the first kind that fails and gives back its error as is. A
  // reading cut short by the scrape's time-out gives what was read and an
  // error naming the time-out.
  errors::Result<> CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink);
  void Describe(prometheus::DescSink& sink);
  std::string GetSubsystem() const { return "podman"; }

 private:
  // Whether the scrape ctx bounds asks for slot's kind.
  bool Asks(const core::ScrapeContext& ctx, std::size_t slot) const;
  errors::Result<> AtOnce(const core::ScrapeContext& ctx, prometheus::SampleSink& sink);
  // Reads the asked slots at the same time, one thread each.
  Snapshot ReadConcurrently(const std::array<bool, kSetSlots>& asked, const core::ScrapeContext& ctx) const;
  // Sends the samples of what snapshot holds, in slot order; stops at the
  // first failure unless every slot is to be sent whatever happens.
  errors::Result<> SendAll(const Snapshot& snapshot, prometheus::SampleSink& sink, bool stopAtFailure) const;

  std::shared_ptr<Engine> engine_;  // keeps the sources and what follows the engine alive
  SetCollectors collectors_;
  std::array<std::string, kSetSlots> names_;
  std::unique_ptr<SharedRead<Snapshot>> reads_;  // set: the kinds are read at once
};

using PodmanCollector = CollectorSet<std::make_index_sequence<kSetSlots>>;

// The collector set, every collector reading through engine and writing to
// logs; the container collector with containerOptions.
std::shared_ptr<PodmanCollector> NewPodmanCollector(const Loggers& logs, std::shared_ptr<Engine> engine,
                                                    const container::Options& containerOptions = {});

// The one engine settings describe: watched from its event stream, its REST
// service, or its tool.
std::shared_ptr<Engine> NewEngine(const EngineSettings& settings, const Loggers& logs);

// The collectors' own logger: text lines on stderr at info level, apart
// from the service's logger and untouched by the logging configuration.
std::unique_ptr<logger::Logger> NewCollectorsLogger();

}  // namespace corvath::metrics
