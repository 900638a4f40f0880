#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/container/statistics.h"
#include "internal/metrics/collectors/core/collector.h"
#include "internal/metrics/collectors/core/family.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::container {

// One family of the container kind.
using Family = core::Family<LabelledContainer>;

// What the collector adds to the documented families, fixed at start-up.
struct Options {
  // systemd_unit is the container's PODMAN_SYSTEMD_UNIT label, image_id the
  // image's whole ID from the inspection.
  enum class Label { Name, Image, SystemdUnit, ImageID };
  // Appended, in this order, after the documented labels of every family;
  // podman_container_info has name and image already and gets the others
  // after its own, before the engine labels.
  std::vector<Label> labelsOnEveryFamily;
  // Container labels (exact keys) copied onto podman_container_info as
  // label_<key with every character outside [a-zA-Z0-9_] made "_">.
  std::vector<std::string> engineLabels;
  bool allEngineLabels = false;  // every label the container has
  bool extraFamilies = false;    // restarts, OOM kills, CPU limit and health failing streak
  // The statistics only the kernel keeps (throttling, memory parts, OOM
  // events, pressure, per interface and per device): statistics are read
  // from the kernel.
  bool kernelFamilies = false;

  bool Has(Label label) const;
};

// The label of labelsOnEveryFamily a configuration names; none for another
// name (pod_name is on every family already and is not one of them).
std::optional<Options::Label> LabelNamed(std::string_view name);
// Its label name.
std::string_view LabelNameOf(Options::Label label);
// The value of container label key of c; none without it.
const std::string* FindLabel(const Container& c, std::string_view key);

// "label_" and key with every code point outside [a-zA-Z0-9_] made "_".
std::string EngineLabelName(std::string_view key);

// Reports every container the engine knows, with the records its source
// gives. Read-only after construction; concurrent scrapes share nothing
// else. Its messages go to the logger it is given (the service's).
class ContainerCollector final {
 public:
  using Reading = errors::Result<Status>;

  ContainerCollector(std::shared_ptr<const Source> source, logger::Logger& logger, Options options);

  // The families in table order.
  void Describe(prometheus::DescSink& sink) const;
  // The containers, read within ctx.
  Reading Read(const core::ScrapeContext& ctx) const { return source_->Read(ctx); }
  // The samples of a reading; a failed one is given back as it is.
  errors::Result<> Send(const Reading& reading, prometheus::SampleSink& sink) const;
  errors::Result<> CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) const {
    return Send(Read(ctx), sink);
  }

  std::string GetSubsystem() const { return DefaultCollector.GetSubsystem(); }

  // See container::parseInspectOutput and container::parseHealthStatus.
  static errors::Result<> parseInspectOutput(core::JSONParser& parser, std::string_view output, Container& container);
  static int64_t parseHealthStatus(std::string_view text);

  core::DefaultCollector DefaultCollector{.subsystem = "container"};

 private:
  // The label names engine labels give, each with the keys that sanitise to
  // it in byte order: the first a container has gives the value.
  using EngineLabelKeys = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct EngineLabelCache;

  ContainerCollector(std::shared_ptr<const Source> source, logger::Logger& logger, Options options,
                     EngineLabelKeys keys);
  LabelledContainer LabelsOf(const Container& c, EngineLabelCache& cache) const;
  // The kernel's families with a sample per interface or device.
  void SendPerPart(prometheus::SampleSink& sink, std::span<const LabelledContainer> labelled) const;

  logger::Logger* logger_;
  std::shared_ptr<const Source> source_;
  core::FamilyTable<LabelledContainer> families_;
  Options options_;
  EngineLabelKeys engineLabelKeys_;
  std::vector<prometheus::DescPtr> perPartDescs_;  // kernelFamilies: in kPerPart's order
};

// A collector reading the records from source.
std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger,
                                                 Options options = {});

}  // namespace corvath::metrics::container
