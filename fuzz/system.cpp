// The engine's versions (`system info --format json`, the REST service's
// `info`) and the version texts of its helpers.
#include "fuzz.h"
#include "internal/metrics/collectors/system/system.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const metrics::system::defaultParser parser;
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser.Parse(output);
  // Unlike a listing, this text may be refused, but then the message must not be empty.
  Check(status.has_value() || !status.error().Text().empty(), "a failure says why", output);

  const std::string conmon = metrics::system::extractConmonVersion(output);
  // An empty result passes too, as find places it at 0.
  Check(output.find(conmon) != std::string_view::npos, "the conmon version is part of its text", conmon);
  const std::string runtime = metrics::system::extractRuntimeVersion(output);
  // Both conditions are needed: from a line "1.2" followed by a line "abc", the result "1.2"
  // passes, while the whole text is a prefix too but holds a newline.
  Check(output.starts_with(runtime) && runtime.find('\n') == std::string::npos,
        "the runtime version is the first line", runtime);

  auto rest = metrics::system::ReadRestInfo(output);
  if (!rest) {
    Check(rest.error().Text().starts_with("failed to parse system output"), "a refused answer says what it was",
          rest.error().Text());
    return 0;
  }
  // Each of the four versions is checked by itself, so a failure shows the one that was not found.
  for (const std::string& version : {rest->APIVersion, rest->BuildahVersion, rest->ConmonVersion, rest->RuntimeVersion}) {
    fuzz::CheckFrom(output, version, "a version comes from the answer");
  }
  return 0;
}
