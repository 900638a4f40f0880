// The engine's versions (`system info --format json`) and the version texts
// of its helpers.
#include "fuzz.h"
#include "internal/metrics/collectors/system/parser.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const metrics::system::defaultParser parser;
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser.Parse(output);
  Check(status.has_value() || !status.error().Text().empty(), "a failure says why", output);

  const std::string conmon = metrics::system::extractConmonVersion(output);
  Check(output.find(conmon) != std::string_view::npos, "the conmon version is part of its text", conmon);
  const std::string runtime = metrics::system::extractRuntimeVersion(output);
  Check(output.starts_with(runtime) && runtime.find('\n') == std::string::npos,
        "the runtime version is the first line", runtime);
  return 0;
}
