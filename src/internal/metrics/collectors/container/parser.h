#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/metrics/collectors/core/util.h"
#include "internal/metrics/kernel/statistics.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::container {

// One container as the listing, the statistics and the inspection describe
// it. Points in time are whole Unix seconds; an absent one is unset.
struct Container {
  std::string ID;  // whole, as the listing gives it
  std::string Name;
  std::string Image;
  std::string Status;  // the engine's state word as printed
  bool Running = false;
  std::string PodID;
  std::string PodName;
  std::string Ports;
  int64_t State = 0;
  int64_t Health = 0;
  int64_t ExitCode = 0;
  double PIDs = 0;
  std::optional<int64_t> Created;
  std::optional<int64_t> Started;
  std::optional<int64_t> Exited;
  int64_t UptimeSeconds = 0;
  int64_t MemoryUsage = 0;
  int64_t MemoryLimit = 0;
  double CPUPercent = 0;
  double CPUSeconds = 0;
  double CPUSystemSeconds = 0;
  // Known only when the inspection gave a number for them.
  std::optional<int64_t> RootfsSize;
  std::optional<int64_t> RwSize;
  int64_t BlockInput = 0;
  int64_t BlockOutput = 0;
  int64_t NetInputBytes = 0;
  int64_t NetOutputBytes = 0;
  int64_t NetInputPackets = 0;
  int64_t NetOutputPackets = 0;
  int64_t NetInputDropped = 0;
  int64_t NetOutputDropped = 0;
  int64_t NetInputErrors = 0;
  int64_t NetOutputErrors = 0;
  // False when the statistics above are not current: their families then
  // have no sample for the container rather than old or made-up values.
  bool StatsKnown = true;
  // The container's labels as the listing gives them, sorted by key.
  std::vector<std::pair<std::string, std::string>> Labels;
  // From the inspection; unknown when there was none.
  std::optional<int64_t> RestartCount;
  std::optional<bool> OOMKilled;
  std::optional<double> CPULimitCores;         // also unset when unlimited
  std::optional<int64_t> HealthFailingStreak;  // also unset without a health check
  // From the inspection: the main process (0: none) and its cgroup, where
  // the kernel keeps the container's statistics.
  int64_t MainPID = 0;
  std::string CgroupPath;
  // What the kernel reported beyond the statistics above, when it was read.
  std::shared_ptr<const kernel::Statistics> Kernel;
  std::string ImageID;                         // whole

  friend bool operator==(const Container&, const Container&) = default;
};

// Whether a container may have a process, and so statistics other than
// zeros: not when it was only created, or has stopped or exited.
bool MayRun(const Container& c);

// The result of one reading.
struct Status {
  std::vector<Container> Containers;
  std::chrono::system_clock::time_point Timestamp;
};

// Unix seconds of the zero point in time, 0001-01-01 00:00:00 UTC, which the
// engine prints for a time that never happened.
inline constexpr int64_t kUnsetTime = -62135596800;

class Parser {
 public:
  virtual ~Parser() = default;
  // Reads the listing: JSON first, a text table when that fails.
  virtual errors::Result<Status> Parse(std::string_view output) const = 0;
  // Merges the one-shot statistics into status's records in place.
  virtual errors::Result<> ParseStats(std::string_view output, Status& status) const = 0;
};

// The only Parser. Read-only after construction, so one instance serves
// every thread; each call works on the status it is given.
class defaultParser : public Parser {
 public:
  // withLabels false leaves Labels empty: reading them is a good part of
  // reading a listing whose containers carry many.
  explicit defaultParser(bool withLabels = true);

  errors::Result<Status> Parse(std::string_view output) const override;
  errors::Result<> ParseStats(std::string_view output, Status& status) const override;
  // The same with the JSON parsed by parser, lent by the reading.
  errors::Result<Status> Parse(core::JSONParser& parser, std::string_view output) const;
  errors::Result<> ParseStats(core::JSONParser& parser, std::string_view output, Status& status) const;

  // Inner steps, public so that they can be checked one by one.
  errors::Result<> parseJSONOutput(core::JSONParser& parser, std::string_view output, Status& status) const;
  errors::Result<> parseTextOutput(std::string_view output, Status& status) const;
  errors::Result<Container> parseContainerLine(std::string_view line) const;
  static int64_t parseStateToInt(std::string_view state);
  static errors::Result<int64_t> parseSizeToBytes(std::string_view text);

 private:
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> patterns;
  bool withLabels_;
};

std::shared_ptr<Parser> NewParser();

// One entry of the JSON listing, as the tool and the REST service give it;
// its labels only withLabels.
Container ReadListedContainer(simdjson::dom::object entry, bool withLabels = true);

// Reads what an inspection object tells of container (the tool's and the
// REST service's are alike). Health becomes -1 when no readable status is
// found; every other field is set only when the object gives it.
void ReadInspection(simdjson::dom::object inspection, Container& container);

// Reads the first object of an inspection, as ReadInspection.
errors::Result<> parseInspectOutput(core::JSONParser& parser, std::string_view output, Container& container);
// Reads an "inspect ID…" output of several containers into those with the
// same ID; gives back which containers were found. The containers are
// given by address, so that those of other batches stay where they are.
errors::Result<std::vector<bool>> mergeInspectOutput(core::JSONParser& parser, std::string_view output,
                                                     std::span<Container* const> containers);
int64_t parseHealthStatus(std::string_view text);

}  // namespace corvath::metrics::container
