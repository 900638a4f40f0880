#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace corvath::prometheus {

struct MetricSample;

// What bounds one gather, handed from the exposition handler to every
// collector: a point in time by which its work must end, and a stop that is
// requested when the client has gone. A default one has neither.
struct GatherContext {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::stop_token stop{};
  // The scrape time-out the client announced, for log lines.
  std::optional<std::chrono::nanoseconds> scrapeTimeout{};
  // Shown every sample the gather collected, before they are checked, for
  // whoever keeps a summary of the last reading.
  std::function<void(const std::vector<MetricSample>&)> seen{};
  // The parts of the collectors' work the client asked for by name, as a
  // request's collect[] names them; none: every part.
  std::optional<std::vector<std::string>> collect{};

  bool Ended() const {
    return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

}  // namespace corvath::prometheus
