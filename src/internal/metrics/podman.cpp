/*
 * Puts together what answers a scrape. NewEngine chooses how the engine is read, and
 * NewPodmanCollector gives each kind a slot, followed by slots for the lifecycle counters and the
 * parts of the disk usage. CollectorSet then takes one of two paths, settled at construction:
 * without reads_ it reads and sends slot after slot, and with it AtOnce joins a shared reading
 * made by ReadConcurrently and passes it to SendAll. A slot with a null collector is skipped
 * throughout.
 */
#include "internal/metrics/podman.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/engine/disk_usage_engine.h"
#include "internal/metrics/engine/rest_engine.h"
#include "internal/metrics/engine/tool_engine.h"
#include "internal/metrics/engine/watched_engine.h"

namespace corvath::metrics {
namespace {

errors::Error TimeOutError(const core::ScrapeContext& ctx) {
  // Counting in double keeps fractions of a second; without an announced time-out the message says
  // 0.
  const double seconds = ctx.scrapeTimeout ? std::chrono::duration<double>(*ctx.scrapeTimeout).count() : 0;
  return errors::Error::New(fmt::format(
      "engine work ended at the scrape time-out of {}s; answered with what was read by then", seconds));
}

// The collector of row's kind when engine reads it.
template <typename Row>
auto CollectorOf(const Row& row, const EngineSources& sources, const Loggers& logs,
                 const container::Options& options) -> std::shared_ptr<const typename Row::Collector> {
  auto source = sources.Get<typename Row::Records>();
  // Null leaves the slot empty, which is how a kind the engine does not read drops out of the set.
  if (!source) return nullptr;
  return row.collector.f(std::move(source), logs, options);
}

}  // namespace

// reads_ is decided through engine_, as the parameter has been moved from by then; engine_ must
// therefore be declared before reads_.
template <std::size_t... I>
CollectorSet<std::index_sequence<I...>>::CollectorSet(std::shared_ptr<Engine> engine, SetCollectors collectors,
                                                      std::array<std::string, kSetSlots> names)
    : engine_(std::move(engine)),
      collectors_(std::move(collectors)),
      names_(std::move(names)),
      reads_(engine_->ReadsAtOnce() ? std::make_unique<SharedRead<Snapshot>>() : nullptr) {}

template <std::size_t... I>
bool CollectorSet<std::index_sequence<I...>>::Asks(const core::ScrapeContext& ctx, std::size_t slot) const {
  // Without a collect list every slot is asked for. Several slots may share a name, so asking for
  // "volume" selects both the volume kind and the volumes' part of the disk usage.
  return !ctx.collect || std::ranges::find(*ctx.collect, names_[slot]) != ctx.collect->end();
}

template <std::size_t... I>
errors::Result<> CollectorSet<std::index_sequence<I...>>::CollectWithError(const core::ScrapeContext& ctx,
                                                                           prometheus::SampleSink& sink) {
  if (reads_) return AtOnce(ctx, sink);
  // In turn, each kind read as its turn comes. The announced time-out is the
  // modes' that answer with what they have; any other bound holds here too.
  const core::ScrapeContext bounds = ctx.scrapeTimeout ? core::ScrapeContext{.stop = ctx.stop} : ctx;
  // Stays a success when no slot is asked for. In the fold below, a slot that is empty or not
  // asked for counts as passed, and a failed Send ends the chain, so later slots are not even
  // read.
  errors::Result<> result;
  // Slot after slot, until one fails.
  (void)((!std::get<I>(collectors_) || !Asks(ctx, I) ||
          (result = std::get<I>(collectors_)->Send(std::get<I>(collectors_)->Read(bounds), sink))) &&
         ...);
  return result;
}

template <std::size_t... I>
errors::Result<> CollectorSet<std::index_sequence<I...>>::AtOnce(const core::ScrapeContext& ctx,
                                                                 prometheus::SampleSink& sink) {
  // A slot must be both filled and asked for, so ReadConcurrently can use its collector without
  // testing for null.
  const std::array<bool, kSetSlots> asked = {(std::get<I>(collectors_) != nullptr && Asks(ctx, I))...};
  // Only a scrape of the same kinds can take another's reading.
  std::string names;
  for (std::size_t slot = 0; slot < kSetSlots; ++slot) {
    // The key follows the slots, so a name can appear twice: container and pod with lifecycle
    // counters give "container,pod,container,".
    if (asked[slot]) names += names_[slot] + ",";
  }
  auto snapshot =
      reads_->Join(names, ctx, [&](const core::ScrapeContext& shared) { return ReadConcurrently(asked, shared); });
  if (!snapshot) {
    // Without a snapshot nothing has reached the sink. The stop token tells a scrape that was
    // given up from one that ran out of time.
    if (ctx.stop.stop_requested()) return errors::Fail("scrape abandoned before the engine work ended");
    return errors::Fail(TimeOutError(ctx));
  }
  // The first-failure rule, as when the kinds are read in turn.
  if (!snapshot->timedOut) return SendAll(*snapshot, sink, true);
  // Cut short: whatever was read is still worth answering with.
  (void)SendAll(*snapshot, sink, false);
  // Fails even when all the samples were sent, so that the caller learns the answer may be
  // incomplete.
  return errors::Fail(TimeOutError(ctx));
}

template <std::size_t... I>
auto CollectorSet<std::index_sequence<I...>>::ReadConcurrently(const std::array<bool, kSetSlots>& asked,
                                                               const core::ScrapeContext& ctx) const -> Snapshot {
  Snapshot s;
  // The first slot asked for is read on the calling thread and the others on threads of their own,
  // so a scrape of one kind starts no thread. With none asked for, first is kSetSlots, which
  // matches no slot, and nothing is read.
  const auto first = static_cast<std::size_t>(std::ranges::find(asked, true) - asked.begin());
  {
    std::vector<std::jthread> others;
    others.reserve(kSetSlots);
    auto readInto = [&](auto& reading, const auto& collector) { reading.emplace(collector->Read(ctx)); };
    ((asked[I] && I != first
          ? (void)others.emplace_back([&] { readInto(std::get<I>(s.readings), std::get<I>(collectors_)); })
          : void()),
     ...);
    ((I == first ? readInto(std::get<I>(s.readings), std::get<I>(collectors_)) : void()), ...);
  }
  // Evaluated after the block above has joined its threads, so it covers the slowest reading.
  // Readings that all completed but ended past the deadline still count as timed out; without a
  // deadline this is false.
  s.timedOut = ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline;
  return s;
}

template <std::size_t... I>
errors::Result<> CollectorSet<std::index_sequence<I...>>::SendAll(const Snapshot& snapshot,
                                                                  prometheus::SampleSink& sink,
                                                                  bool stopAtFailure) const {
  errors::Result<> result;
  auto sendOne = [&](const auto& reading, const auto& collector) {
    // A slot that was not read is passed over and does not stop the chain.
    if (!reading) return true;
    result = collector->Send(*reading, sink);
    // With stopAtFailure false the chain goes on after a failure and result ends as that of the
    // last slot sent, so only the stopping form reports the first failure.
    return result || !stopAtFailure;
  };
  (void)(sendOne(std::get<I>(snapshot.readings), std::get<I>(collectors_)) && ...);
  return result;
}

template <std::size_t... I>
void CollectorSet<std::index_sequence<I...>>::Describe(prometheus::DescSink& sink) {
  ((std::get<I>(collectors_) ? std::get<I>(collectors_)->Describe(sink) : void()), ...);
}

// The member templates are defined in this source file, so this instantiation is what other files
// link against.
template class CollectorSet<std::make_index_sequence<kSetSlots>>;

std::shared_ptr<PodmanCollector> NewPodmanCollector(const Loggers& logs, std::shared_ptr<Engine> engine,
                                                    const container::Options& containerOptions) {
  // Slots start out null, and those not filled below stay so.
  SetCollectors collectors;
  std::array<std::string, kSetSlots> names;
  const EngineSources& sources = engine->Sources();
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((names[K] = std::string(std::get<K>(Kinds()).name),
      std::get<K>(collectors) = CollectorOf(std::get<K>(Kinds()), sources, logs, containerOptions)),
     ...);
  }(std::make_index_sequence<kKindCount>{});

  // Each part of the disk usage goes with the kind a scrape asks for, and
  // only while that kind is read; its times with the engine's own facts.
  constexpr std::size_t kKept = kKindCount;
  names[kKept] = "container";  // asked for with the container kind
  names[kKept + 1] = "volume";
  names[kKept + 2] = "image";
  names[kKept + 3] = "system";
  const KeptReadings kept = engine->Kept();
  // The loggers are dereferenced on the strength of lifecycle and diskUsage alone, so an engine
  // that sets either must set its logger too.
  if (kept.lifecycle) {
    std::get<kKept>(collectors) = std::make_shared<const LifecycleCollector>(
        kept.lifecycle, containerOptions.Has(container::Options::Label::SystemdUnit), *kept.lifecycleLog);
  }
  if (kept.diskUsage) {
    using Part = diskusage::Families::Part;
    // Each part gets a collector of its own over the same kept disk usage.
    auto part = [&](Part p) { return std::make_shared<const DiskUsageCollector>(kept.diskUsage, p, *kept.diskUsageLog); };
    if (sources.Get<volume::Status>()) std::get<kKept + 1>(collectors) = part(Part::Volumes);
    if (sources.Get<image::Status>()) std::get<kKept + 2>(collectors) = part(Part::Images);
    if (sources.Get<system::Status>()) std::get<kKept + 3>(collectors) = part(Part::Times);
  }
  return std::make_shared<PodmanCollector>(std::move(engine), std::move(collectors), std::move(names));
}

std::unique_ptr<logger::Logger> NewCollectorsLogger() {
  // Writes to descriptor 2, the standard error, from level Info up.
  return std::make_unique<logger::Logger>(std::make_shared<logger::FdWriter>(2),
                                          std::make_shared<logger::TextFormatter>(false), logger::Level::Info);
}

std::shared_ptr<Engine> NewEngine(const EngineSettings& settings, const Loggers& logs) {
  std::shared_ptr<Engine> engine;
  // watch takes precedence over the choice between tool and REST service, which falls to the tool
  // when no socket is set.
  if (settings.watch) engine = NewWatchedEngine(settings, logs);
  else engine = settings.socket.empty() ? NewToolEngine(settings, logs) : NewRestEngine(settings, logs);
  // Comes last so that it wraps whichever engine was chosen; an interval of zero or less leaves
  // the engine as it is.
  if (settings.diskUsageInterval > std::chrono::nanoseconds::zero()) {
    engine = WithDiskUsage(std::move(engine), settings, logs);
  }
  return engine;
}

}  // namespace corvath::metrics
