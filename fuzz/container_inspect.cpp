// One container's inspection (`inspect ID`): health and sizes.
#include "fuzz.h"
#include "internal/metrics/collectors/container/container.h"

using namespace corvath;
using corvath::fuzz::Check;
using metrics::container::Container;
using metrics::container::ContainerCollector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = fuzz::Text(data, size);
  Container before;
  before.ID = "c0c0c0c0c0c0";
  before.Health = 7;
  before.RootfsSize = 11;
  before.RwSize = 13;
  Container c = before;
  metrics::core::JSONParser json;
  if (auto r = ContainerCollector::parseInspectOutput(json, output, c); !r) {
    Check(c == before, "a failed inspection changes nothing", output);
    return 0;
  }
  Check(c.Health >= -1 && c.Health <= 2, "health is -1..2", output);
  // Only health and sizes come from an inspection.
  Container rest = c;
  rest.Health = before.Health;
  rest.RootfsSize = before.RootfsSize;
  rest.RwSize = before.RwSize;
  Check(rest == before, "an inspection sets only health and sizes", output);
  return 0;
}
