#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/prometheus/metric.h"

namespace corvath::server {

// One engine as the configuration names it.
struct EngineSetting {
  std::string name;    // empty with one engine
  std::string mode;    // sequential, fast or watch
  std::string source;  // the tool's path or the REST service's socket
};

// What the last scrape read, kept for the landing page. It is fed the
// samples each gather collected and never asks the engine itself; a page
// costs a look at what is kept, whatever the number of containers.
class ReadingStatus {
 public:
  using Clock = std::chrono::system_clock;
  // At most this many troubled containers are named; the rest are counted.
  static constexpr std::size_t kTroubleShown = 20;

  explicit ReadingStatus(std::vector<EngineSetting> engines) : engines_(std::move(engines)) {}

  // The samples one gather collected, at.
  void Record(const std::vector<prometheus::MetricSample>& samples, Clock::time_point at);

  // The status section of the landing page, as of now.
  std::string Render(Clock::time_point now) const;

 private:
  struct EngineReading {
    std::optional<bool> success;
    std::optional<double> seconds;
  };
  struct Trouble {
    std::string engine, name, id, why;
  };
  struct Reading {
    Clock::time_point at;
    std::map<std::string, EngineReading> engines;             // by engine label
    std::map<std::string, std::map<int, std::size_t>> states;  // engine -> state code -> containers
    std::vector<Trouble> trouble;                              // the first kTroubleShown, in order
    std::size_t troubled = 0;
  };

  // The section's parts, in the order the page shows them.
  void RenderEngines(std::string& out, const Reading* r, Clock::time_point now) const;
  static void RenderStates(std::string& out, const Reading& r);
  static void RenderTrouble(std::string& out, const Reading& r);
  static void RenderDocs(std::string& out);

  const std::vector<EngineSetting> engines_;
  mutable std::mutex mu_;
  std::optional<Reading> last_;
};

}  // namespace corvath::server
