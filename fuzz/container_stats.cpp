// The one-shot statistics, merged into the records of a real listing: the
// tool's (`stats --no-stream --format json`) and the REST service's
// (`containers/stats?stream=false`).
#include <cmath>
#include <fstream>
#include <sstream>

#include "fuzz.h"
#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/container/rest.h"

using namespace corvath;
using corvath::fuzz::Check;
using metrics::container::Container;
using metrics::container::Status;

namespace {

// A file that cannot be opened gives an empty string here rather than an error, so a missing
// fixture shows only when Listed looks at what was read from it.
std::string Fixture(const char* name) {
  std::ifstream in(std::string(CORVATH_FIXTURES "/") + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty listing is refused like a failed one, because CheckMerge would have no record to
// compare and would pass on nothing. Fail does not return, so the dereference below is reached
// only with a value.
Status Listed(errors::Result<Status> status) {
  if (!status || status->Containers.empty()) fuzz::Fail("the listing fixture reads");
  return *status;
}

// c without what statistics may set.
Container Identity(Container c) {
  // The fields below are reset to a new Container's defaults, so any field not listed counts as
  // identity. A statistic added to Container needs its line here too, or CheckMerge fails as soon
  // as a merge sets it.
  const Container none;
  c.PIDs = none.PIDs;
  c.MemoryUsage = none.MemoryUsage;
  c.MemoryLimit = none.MemoryLimit;
  c.CPUPercent = none.CPUPercent;
  c.CPUSeconds = none.CPUSeconds;
  c.CPUSystemSeconds = none.CPUSystemSeconds;
  c.BlockInput = none.BlockInput;
  c.BlockOutput = none.BlockOutput;
  c.NetInputBytes = none.NetInputBytes;
  c.NetOutputBytes = none.NetOutputBytes;
  c.NetInputPackets = none.NetInputPackets;
  c.NetOutputPackets = none.NetOutputPackets;
  c.NetInputDropped = none.NetInputDropped;
  c.NetOutputDropped = none.NetOutputDropped;
  c.NetInputErrors = none.NetInputErrors;
  c.NetOutputErrors = none.NetOutputErrors;
  return c;
}

template <typename Merge>
void CheckMerge(std::string_view output, const Status& listed, Merge&& merge, bool byWholeID) {
  // The merge works on a copy, so the shared listing stays the same for every later input and can
  // serve as the expected value.
  Status status = listed;
  auto merged = merge(output, status);
  // Statistics fill in numbers; they never add, drop or rename a container.
  Check(status.Containers.size() == listed.Containers.size(), "statistics keep the records", output);
  for (size_t i = 0; i < listed.Containers.size(); ++i) {
    const auto &got = status.Containers[i], &was = listed.Containers[i];
    Check(Identity(got) == Identity(was), "statistics change only statistics", output);
    Check(std::isfinite(got.PIDs) && std::isfinite(got.CPUSeconds) && std::isfinite(got.CPUSystemSeconds),
          "statistics are finite numbers", output);
    // Records are matched by their whole ID, so one the answer never names stays as it was.
    if (byWholeID && fuzz::Verbatim(output) && output.find(was.ID) == std::string_view::npos) {
      Check(got == was, "statistics of an unnamed container change nothing", was.ID);
    }
  }
  // Whole records are compared here, not Identity: a merge that fails halfway must not leave some
  // of its numbers behind.
  if (!merged) Check(status.Containers == listed.Containers, "failed statistics change nothing", output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = metrics::container::NewParser();
  // Read once, on the first input. The parser has to be declared before this line, since the
  // initialiser already calls it.
  static const Status tool = Listed(parser->Parse(Fixture("real/ps_-a_--format_json.out")));
  static const Status rest = Listed(metrics::container::ReadRestListing(Fixture("rest/containers_json.json")));
  const std::string_view output = fuzz::Text(data, size);
  CheckMerge(output, tool, [](std::string_view o, Status& s) { return parser->ParseStats(o, s); }, false);
  CheckMerge(output, rest, [](std::string_view o, Status& s) { return metrics::container::MergeRestStats(o, s); }, true);
  return 0;
}
