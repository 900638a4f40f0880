// One container's inspection (health, sizes, restarts, OOM flag, CPU limit,
// failing streak, main process, cgroup, image ID): the tool's (`inspect ID`,
// an array) and the REST service's (`containers/{id}/json`, one object).
#include <string>

#include "fuzz.h"
#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/container/rest.h"

using namespace corvath;
using corvath::fuzz::Check;
using metrics::container::Container;
using metrics::container::ContainerCollector;

namespace {

Container Before() {
  Container c;
  c.ID = "c0c0c0c0c0c0";
  c.Health = 7;
  c.RootfsSize = 11;
  c.RwSize = 13;
  c.RestartCount = 17;
  c.OOMKilled = true;
  c.CPULimitCores = 19;
  c.HealthFailingStreak = 23;
  return c;
}

// Checks one reading of output into a copy of Before(); gives the copy when it read.
template <typename Read>
std::optional<Container> CheckInspection(std::string_view output, Read&& read) {
  const Container before = Before();
  Container c = before;
  metrics::core::JSONParser json;
  if (auto r = read(json, output, c); !r) {
    Check(c == before, "a failed inspection changes nothing", output);
    return std::nullopt;
  }
  Check(c.Health >= -1 && c.Health <= 2, "health is -1..2", output);
  Check(!c.CPULimitCores || *c.CPULimitCores > 0, "a CPU limit is above 0", output);
  // Only these come from an inspection.
  Container rest = c;
  rest.Health = before.Health;
  rest.RootfsSize = before.RootfsSize;
  rest.RwSize = before.RwSize;
  rest.RestartCount = before.RestartCount;
  rest.OOMKilled = before.OOMKilled;
  rest.CPULimitCores = before.CPULimitCores;
  rest.HealthFailingStreak = before.HealthFailingStreak;
  rest.MainPID = before.MainPID;
  rest.CgroupPath = before.CgroupPath;
  rest.ImageID = before.ImageID;
  Check(rest == before, "an inspection sets only what it reads", output);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = fuzz::Text(data, size);
  CheckInspection(output, ContainerCollector::parseInspectOutput);
  auto rest = CheckInspection(output, metrics::container::ReadRestInspection);
  if (!rest) return 0;
  // The service answers with the one object the tool prints in an array:
  // both must read the same health and sizes from it.
  auto tool = CheckInspection("[" + std::string(output) + "]", ContainerCollector::parseInspectOutput);
  Check(tool.has_value(), "the tool reads an object the REST reader read", output);
  Check(*tool == *rest, "both readers read the same inspection", output);
  return 0;
}
