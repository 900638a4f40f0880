#pragma once

// Helpers for collector tests: a private fake-engine directory the collectors
// are pointed at, a logger whose lines can be read back, the fixture most
// collector tests share, and samples turned into exposition-like text lines
// that read well in assertions.
// Header-only: the including test links corvath_core and corvath_logger and
// is built with CORVATH_FAKE_PODMAN (corvath_test defines it).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/format/format.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "internal/metrics/tool/container.h"
#include "internal/metrics/tool/listings.h"
#include "internal/metrics/tool/pod.h"

namespace corvath::testsupport {

// A fresh directory the fake engine answers from; the fake engine tool
// (Tool()) run by this process answers from it from now on.
class FakeEngine {
 public:
  FakeEngine() : dir_(MakeTempDir()) { ::setenv("FAKE_PODMAN_DIR", dir_.c_str(), 1); }
  static std::string Tool() { return CORVATH_FAKE_PODMAN; }
  ~FakeEngine() { std::filesystem::remove_all(dir_); }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& Dir() const { return dir_; }

  // The answer to the command whose arguments joined by "_" are key.
  void Answer(const std::string& key, const std::string& out, int exitStatus = 0) const {
    WriteFile(dir_ + "/" + key + ".out", out);
    if (exitStatus != 0) WriteFile(dir_ + "/" + key + ".exit", std::to_string(exitStatus));
  }
  void Fail(const std::string& key, int exitStatus) const {
    WriteFile(dir_ + "/" + key + ".exit", std::to_string(exitStatus));
  }
  // Copies every file of a fixture folder in.
  void Load(const std::string& fixtureDir) const {
    for (const auto& entry : std::filesystem::directory_iterator(fixtureDir)) {
      std::filesystem::copy_file(entry.path(), dir_ + "/" + entry.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // One line per engine command run so far: its arguments joined by spaces.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(dir_ + "/calls.log")) return lines;
    std::istringstream in(ReadFile(dir_ + "/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
};

// A logger writing key=value lines without time stamps into memory.
struct CapturedLog {
  explicit CapturedLog(logger::Level level = logger::Level::Debug) : log(capture.MakeLogger(level)) {}
  std::vector<std::string> Lines() const { return capture.Lines(); }
  LogCapture capture;
  logger::Logger log;
};

// The set-up of a collector test: a fresh fake engine, a captured log, the
// collector NewCollector(logger, timeout, tool) makes for the fake tool with
// a 30 s deadline, and a sink for its samples. Use it as
//   using NetworkCollectorTest = testsupport::EngineCollectorTest<&NewCollector>;
template <auto NewCollector>
class EngineCollectorTest : public ::testing::Test {
 protected:
  FakeEngine engine;
  CapturedLog log;
  decltype(NewCollector(std::declval<logger::Logger&>(), std::chrono::nanoseconds(), std::string())) collector =
      NewCollector(log.log, std::chrono::seconds(30), FakeEngine::Tool());
  prometheus::VectorSampleSink sink;
};

// name{label="value",...} value, labels in descriptor order.
inline std::string SampleLine(const prometheus::MetricSample& s) {
  std::string line = s.desc->fqName;
  if (!s.labelValues.empty()) {
    line += '{';
    for (size_t i = 0; i < s.labelValues.size(); ++i) {
      if (i > 0) line += ',';
      line += s.desc->variableLabels[i] + "=" + format::Quote(s.labelValues[i]);
    }
    line += '}';
  }
  return line + " " + fmt::format("{}", s.value);
}

inline std::vector<std::string> SampleLines(const std::vector<prometheus::MetricSample>& samples) {
  std::vector<std::string> lines;
  for (const auto& s : samples) lines.push_back(SampleLine(s));
  return lines;
}

inline std::vector<std::string> DescNames(const std::vector<prometheus::DescPtr>& descs) {
  std::vector<std::string> names;
  for (const auto& d : descs) names.push_back(d->fqName);
  return names;
}

}  // namespace corvath::testsupport
