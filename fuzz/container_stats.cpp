// The one-shot statistics (`stats --no-stream --format json`), merged into
// the records of a real listing.
#include <fstream>
#include <sstream>

#include "fuzz.h"
#include "internal/metrics/collectors/container/parser.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

metrics::container::Status Listing() {
  std::ifstream in(CORVATH_FIXTURES "/real/ps_-a_--format_json.out");
  std::stringstream text;
  text << in.rdbuf();
  auto status = metrics::container::NewParser()->Parse(text.str());
  if (!status || status->Containers.empty()) fuzz::Fail("the listing fixture reads");
  return *status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = metrics::container::NewParser();
  static const metrics::container::Status listed = Listing();
  const std::string_view output = fuzz::Text(data, size);
  metrics::container::Status status = listed;
  auto merged = parser->ParseStats(output, status);
  // Statistics fill in numbers; they never add, drop or rename a container.
  Check(status.Containers.size() == listed.Containers.size(), "statistics keep the records", output);
  for (size_t i = 0; i < listed.Containers.size(); ++i) {
    const auto &got = status.Containers[i], &was = listed.Containers[i];
    Check(got.ID == was.ID && got.Name == was.Name && got.State == was.State && got.Health == was.Health,
          "statistics change only statistics", output);
  }
  if (!merged) Check(status.Containers == listed.Containers, "failed statistics change nothing", output);
  return 0;
}
