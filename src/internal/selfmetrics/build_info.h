#pragma once

#include <string>

#include "pkg/prometheus/metric.h"

namespace corvath::selfmetrics {

// Where this binary came from.
struct BuildInfo {
  std::string version;   // the project's version, e.g. "1.0.0"
  std::string revision;  // the short commit id, or "unknown" outside a checkout
  std::string compiler;  // e.g. "gcc 12.2.0"
};

// The build this binary is.
BuildInfo ThisBuild();

// corvath_build_info{version, revision, compiler} 1.
class BuildInfoCollector final : public prometheus::Collector {
 public:
  explicit BuildInfoCollector(BuildInfo info);

  void Describe(prometheus::DescSink& sink) override;
  void Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) override;

 private:
  prometheus::DescPtr desc_;
  BuildInfo info_;
};

}  // namespace corvath::selfmetrics
