/*
 * Turns a Podman engine into one metrics collector and wires it up at start-up. Start makes the
 * engine from the settings, hands it to NewPodmanCollector and wraps the result for registration.
 * CollectWithError then goes through collectInTurn when the engine reads kinds one by one, or else
 * through a snapshot shared by concurrent scrapes, which emitSnapshot passes to the collectors.
 * Both paths keep the same order of kinds and, unless time ran out, stop at the first failure.
 */
#include "internal/metrics/podman.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <functional>

#include <fmt/format.h>

#include "internal/exporter/config.h"
#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/rest_engine.h"

namespace corvath::metrics {
namespace {

constexpr char kFixedConfigPath[] = "/etc/mireval/corvath.yaml";

// A context with no time-out gives 0 in the text; otherwise fractions are kept, so 9500 ms reads
// as 9.5s.
errors::Error TimeOutError(const core::ScrapeContext& ctx) {
  const double seconds = ctx.scrapeTimeout ? std::chrono::duration<double>(*ctx.scrapeTimeout).count() : 0;
  return errors::Error::New(fmt::format(
      "engine work ended at the scrape time-out of {}s; answered with what was read by then", seconds));
}

}  // namespace

errors::Result<> LoadConfigFromFile(const std::string& path) {
  auto text = exporter::ReadConfigFile(path);
  if (!text) return errors::Fail(text.error());
  YAML::Node doc;
  try {
    // Load throws on bad syntax; the catch makes a syntax error come back as a result, like a
    // failed read.
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return errors::Fail(std::string(e.what()));
  }
  // Config has no fields: any mapping decodes into it, nothing else does.
  if (!doc.IsDefined() || doc.IsNull() || doc.IsMap()) return {};
  // Only a sequence or a scalar can get here: the text "- a" is reported as a sequence, a plain
  // "a" as a scalar.
  return errors::Fail(fmt::format("yaml: cannot decode a {} into the configuration mapping",
                                  doc.IsSequence() ? "sequence" : "scalar"));
}

std::shared_ptr<PodmanCollector> NewPodmanCollector(const Loggers& logs, std::shared_ptr<Engine> engine) {
  logger::Logger& logger = logs.collectors;
  auto set = std::make_shared<PodmanCollector>();
  // The container collector logs to the service's logger, the others to the collectors' own.
  set->containerCollector = container::NewCollector(engine->Containers(), logs.service);
  set->imageCollector = std::make_unique<image::Collector>(engine->Images(), logger);
  set->podCollector = std::make_unique<pod::Collector>(engine->Pods(), logger);
  set->networkCollector = std::make_unique<network::Collector>(engine->Networks(), logger);
  set->volumeCollector = std::make_unique<volume::Collector>(engine->Volumes(), logger);
  set->systemCollector = std::make_unique<system::Collector>(engine->System(), logger);
  // Moved last: the lines above still call through engine, and an earlier move would leave them a
  // null pointer.
  set->engine = std::move(engine);
  return set;
}

void PodmanCollector::Collect(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  containerCollector->Collect(ctx, sink);
  imageCollector->Collect(ctx, sink);
  podCollector->Collect(ctx, sink);
  networkCollector->Collect(ctx, sink);
  volumeCollector->Collect(ctx, sink);
  systemCollector->Collect(ctx, sink);
}

errors::Result<> PodmanCollector::CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  if (!engine->ReadsAtOnce()) {
    // One command at a time is the documented behaviour: the scrape's
    // announced time-out does not cut it short; a scrape that is abandoned
    // still stops.
    return collectInTurn(core::ScrapeContext{.stop = ctx.stop}, sink);
  }
  // The scrape that starts the reading runs this lambda on its own thread and gets a snapshot even
  // when cut short; null comes back only to a scrape that waited for another's reading.
  auto snapshot = reads_.Join(ctx, [this](const core::ScrapeContext& shared) { return engine->ReadAll(shared); });
  if (!snapshot) {
    // With no stop requested, a null snapshot means that the deadline passed.
    if (ctx.stop.stop_requested()) return errors::Fail("scrape abandoned before the engine work ended");
    return errors::Fail(TimeOutError(ctx));
  }
  return emitSnapshot(*snapshot, ctx, sink);
}

// A failure leaves the later kinds unread but takes back no earlier samples: if pods fail, what
// containers and images sent stays in sink.
errors::Result<> PodmanCollector::collectInTurn(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) {
  if (auto r = containerCollector->CollectWithError(ctx, sink); !r) return r;
  if (auto r = imageCollector->CollectWithError(ctx, sink); !r) return r;
  if (auto r = podCollector->CollectWithError(ctx, sink); !r) return r;
  if (auto r = networkCollector->CollectWithError(ctx, sink); !r) return r;
  if (auto r = volumeCollector->CollectWithError(ctx, sink); !r) return r;
  return systemCollector->CollectWithError(ctx, sink);
}

errors::Result<> PodmanCollector::emitSnapshot(const Snapshot& s, const core::ScrapeContext& ctx,
                                               prometheus::SampleSink& sink) {
  // The lambdas hold s and sink by reference, so they must not outlive this call. One table gives
  // both loops below the same order, which must also match collectInTurn.
  const std::array<std::function<errors::Result<>()>, 6> kinds = {
      [&] { return containerCollector->CollectFrom(s.containers, sink); },
      [&] { return imageCollector->CollectFrom(s.images, sink); },
      [&] { return podCollector->CollectFrom(s.pods, sink); },
      [&] { return networkCollector->CollectFrom(s.networks, sink); },
      [&] { return volumeCollector->CollectFrom(s.volumes, sink); },
      [&] { return systemCollector->CollectFrom(s.system, sink); },
  };
  if (!s.timedOut) {
    // The first-failure rule, as when the kinds are read in turn.
    for (const auto& kind : kinds) {
      if (auto r = kind(); !r) return r;
    }
    return {};
  }
  // Cut short: whatever was read is still worth answering with.
  for (const auto& kind : kinds) (void)kind();
  // Fails even when every kind emitted without error, so that a partial answer is not taken for a
  // full one.
  return errors::Fail(TimeOutError(ctx));
}

void PodmanCollector::Describe(prometheus::DescSink& sink) {
  containerCollector->Describe(sink);
  imageCollector->Describe(sink);
  podCollector->Describe(sink);
  networkCollector->Describe(sink);
  volumeCollector->Describe(sink);
  systemCollector->Describe(sink);
}

errors::Result<> Init() { return LoadConfigFromFile(kFixedConfigPath); }

std::unique_ptr<logger::Logger> NewCollectorsLogger() {
  return std::make_unique<logger::Logger>(std::make_shared<logger::FdWriter>(2),
                                          std::make_shared<logger::TextFormatter>(false), logger::Level::Info);
}

errors::Result<std::shared_ptr<prometheus::Collector>> Start(const exporter::Config& cfg, const Loggers& logs,
                                                             EngineObserver observe) {
  auto settings = ReadEngineSettings(cfg);
  if (!settings) return errors::Fail(settings.error());
  // Set before the engine is made: the REST engine derives each kind's observer from settings
  // while it is being built.
  settings->observe = std::move(observe);
  auto engine = settings->socket.empty() ? NewToolEngine(*settings, logs) : NewRestEngine(*settings, logs);
  return core::NewScrapeCollector(NewPodmanCollector(logs, std::move(engine)), logs.collectors);
}

}  // namespace corvath::metrics
