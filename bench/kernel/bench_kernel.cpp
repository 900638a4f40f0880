// The kernel's statistics of 100 running containers, read as a scrape reads
// them: from the hybrid fixture tree, or from real containers listed in the
// file CORVATH_KERNEL_TARGETS names ("ID PID CGROUP-PATH" per line, as
//   podman inspect --format '{{.Id}} {{.State.Pid}} {{.State.CgroupPath}}' ...
// prints them). The CPU time per iteration is the cost of one scrape's reading.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/metrics/kernel/reader.h"

namespace {

using corvath::metrics::kernel::Reader;
using corvath::metrics::kernel::ReaderOptions;
using corvath::metrics::kernel::Target;

constexpr int kContainers = 100;

struct Setup {
  std::string root;
  std::vector<Target> targets;
};

Setup Targets() {
  Setup setup;
  if (const char* file = std::getenv("CORVATH_KERNEL_TARGETS")) {
    setup.root = "/";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      Target t;
      if (std::istringstream(line) >> t.id >> t.pid >> t.cgroupPath) setup.targets.push_back(t);
    }
    return setup;
  }
  setup.root = CORVATH_FIXTURES "/cgroup/hybrid";
  const std::string cgroup = "/libpod_parent/libpod-1a96251de03d09ce36897aac87400f55b9420c0788c36c401ea149378dde8662";
  for (int i = 0; i < kContainers; ++i) setup.targets.push_back({std::to_string(i), 4242, cgroup});
  return setup;
}

// range(0): 1 keeps every container's descriptors open, 0 opens by path.
void BM_ReadContainers(benchmark::State& state) {
  const Setup setup = Targets();
  auto reader = Reader::Open(ReaderOptions{.root = setup.root, .maxKeptDescriptors = state.range(0) ? 100000u : 0u});
  if (!reader) {
    state.SkipWithError(reader.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    int read = 0;
    for (const Target& t : setup.targets) {
      auto got = (*reader)->Read(t);
      read += got && got->read;
      benchmark::DoNotOptimize(got);
    }
    (*reader)->Sweep();
    if (read != static_cast<int>(setup.targets.size())) {
      state.SkipWithError("a container was not read");
      return;
    }
  }
  state.counters["containers"] = static_cast<double>(setup.targets.size());
  state.counters["kept_descriptors"] = static_cast<double>((*reader)->KeptDescriptors());
}
BENCHMARK(BM_ReadContainers)->ArgName("kept")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
