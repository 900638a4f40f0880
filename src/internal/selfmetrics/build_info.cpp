/*
 * Reports the running binary's version, revision and compiler as the labels of a gauge fixed at 1;
 * ThisBuild gathers the values and BuildInfoCollector sends them.
 */
#include "internal/selfmetrics/build_info.h"

#include <string_view>

#ifndef CORVATH_BUILD_VERSION
// Used when the build defines no version; a definition must be a string literal.
#define CORVATH_BUILD_VERSION "unknown"
#endif
#ifndef CORVATH_BUILD_REVISION
#define CORVATH_BUILD_REVISION "unknown"
#endif

namespace corvath::selfmetrics {
namespace {

// The compiler's name and its version number, without the vendor text
// some builds append.
std::string CompilerText() {
#if defined(__clang__)
  // Tested before __GNUC__, which clang defines as well.
  std::string_view name = "clang", version = __clang_version__;
#elif defined(__GNUC__)
  std::string_view name = "gcc", version = __VERSION__;
#else
  std::string_view name = "unknown", version = "";
#endif
  // Cuts at the first space, so "12.2.0 extra" becomes "12.2.0"; with no space, find gives npos
  // and the whole text stays.
  version = version.substr(0, version.find(' '));
  std::string out(name);
  if (!version.empty()) {
    out += ' ';
    out += version;
  }
  return out;
}

}  // namespace

BuildInfo ThisBuild() { return BuildInfo{CORVATH_BUILD_VERSION, CORVATH_BUILD_REVISION, CompilerText()}; }

BuildInfoCollector::BuildInfoCollector(BuildInfo info)
    : desc_(prometheus::NewDesc("corvath_build_info",
                                "A metric with a constant '1' value labeled by version, revision, and compiler from "
                                "which corvath was built.",
                                {"version", "revision", "compiler"})),
      info_(std::move(info)) {}

void BuildInfoCollector::Describe(prometheus::DescSink& sink) { sink.Send(desc_); }

void BuildInfoCollector::Collect(const prometheus::GatherContext&, prometheus::SampleSink& sink) {
  // The values must follow the order of the label names given to NewDesc.
  sink.Send(prometheus::MetricSample{desc_, prometheus::ValueType::Gauge, 1,
                                     {info_.version, info_.revision, info_.compiler}});
}

}  // namespace corvath::selfmetrics
