// What reading the engine's listings costs once the tool has answered: the
// JSON readers (and the image text table) over large synthetic listings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"

namespace {

using namespace corvath::metrics;

// Multiplying by an odd constant modulo 2^64 gives each index a different value, padded with zeros
// to 64 digits. The + 1 keeps index 0 from yielding zero.
std::string Hex64(int i) { return fmt::format("{:064x}", 0x9c6f0724472873bbULL * static_cast<unsigned>(i + 1)); }

// Each pod takes three consecutive identifiers, so none is shared between pods: pod 1 has 3 for
// its infra container, 4 for its app container and 5 for itself. InfraId repeats the infra
// container's.
std::string PodListing(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // The first argument puts a comma before each element but the first, which keeps the array
    // valid; n = 0 gives []. Doubled braces are how fmt writes a literal one.
    out += fmt::format(
        R"({}{{"Cgroup":"/libpod_parent","Containers":[{{"Id":"{}","Names":"infra","Status":"running"}},)"
        R"({{"Id":"{}","Names":"app-{}","Status":"running"}}],"Created":"2024-03-01T10:00:00.458105233Z",)"
        R"("Id":"{}","InfraId":"{}","Name":"pod-{}","Namespace":"","Networks":["podman"],"Status":"Running","Labels":{{}}}})",
        i ? "," : "", Hex64(3 * i), Hex64(3 * i + 1), i, Hex64(3 * i + 2), Hex64(3 * i), i);
  }
  return out + "]";
}

std::string ImageListing(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // The digest is another index's identifier, so it differs from the image's own Id.
    out += fmt::format(
        R"({}{{"Id":"{}","ParentId":"","RepoTags":null,"RepoDigests":["localhost/app-{}@sha256:{}"],"Size":{},)"
        R"("SharedSize":0,"VirtualSize":{},"Labels":{{"io.buildah.version":"1.28.2"}},"Containers":1,)"
        R"("Names":["localhost/app-{}:v{}"],"Digest":"sha256:{}","History":["localhost/app-{}:v{}"],)"
        R"("Created":1797359459,"CreatedAt":"2026-12-15T18:30:59Z"}})",
        i ? "," : "", Hex64(i), i, Hex64(i + 7), 702590 + i, 702590 + i, i, i, Hex64(i + 7), i, i);
  }
  return out + "]";
}

// Columns are two spaces apart, while the created column holds single spaces of its own (2 weeks
// ago); a one-space gap would blur that border.
std::string ImageTable(int n) {
  std::string out = "REPOSITORY  TAG  IMAGE ID  CREATED  SIZE\n";
  for (int i = 0; i < n; ++i) out += fmt::format("localhost/app-{}  v{}  {}  2 weeks ago  8.08MB\n", i, i, Hex64(i).substr(0, 12));
  return out;
}

std::string NetworkListing(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"({}{{"name":"net-{}","id":"{}","driver":"bridge","network_interface":"cni-podman{}",)"
        R"("created":"2026-12-15T18:30:58.583456247Z","subnets":[{{"subnet":"10.89.0.0/24","gateway":"10.89.0.1"}}],)"
        R"("ipv6_enabled":false,"internal":false,"dns_enabled":false,"ipam_options":{{"driver":"host-local"}}}})",
        i ? "," : "", i, Hex64(i), i);
  }
  return out + "]";
}

std::string VolumeListing(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"({}{{"Name":"vol-{}","Driver":"local","Mountpoint":"/var/lib/containers/storage/volumes/vol-{}/_data",)"
        R"("CreatedAt":"2026-12-15T18:30:58.552848954Z","Labels":{{}},"Scope":"local","Options":{{}},"MountCount":0,"NeedsCopyUp":true}})",
        i ? "," : "", i, i);
  }
  return out + "]";
}

// The caller builds the listing as an argument, so its cost falls outside the timed loop. Parser
// needs a const Parse taking a string; the returned status is destroyed inside the loop, so
// freeing it is timed too.
template <typename Parser>
void RunParse(benchmark::State& state, const Parser& parser, const std::string& output) {
  for (auto _ : state) {
    auto status = parser.Parse(output);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
  // range(0) must be the number of elements in output, or the items per second would be wrong.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PodListing(benchmark::State& state) {
  RunParse(state, pod::defaultParser(), PodListing(static_cast<int>(state.range(0))));
}
void BM_ImageListing(benchmark::State& state) {
  // The temporary parser lives until RunParse returns, so dereferencing the result here is enough.
  RunParse(state, *image::NewParser(), ImageListing(static_cast<int>(state.range(0))));
}
// Same parser as the JSON case, given the text table instead.
void BM_ImageTextTable(benchmark::State& state) {
  RunParse(state, *image::NewParser(), ImageTable(static_cast<int>(state.range(0))));
}
void BM_NetworkListing(benchmark::State& state) {
  RunParse(state, network::defaultParser(), NetworkListing(static_cast<int>(state.range(0))));
}
void BM_VolumeListing(benchmark::State& state) {
  RunParse(state, volume::defaultParser(), VolumeListing(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_PodListing)->Arg(10)->Arg(1000);
BENCHMARK(BM_ImageListing)->Arg(10)->Arg(1000);
BENCHMARK(BM_ImageTextTable)->Arg(1000);
BENCHMARK(BM_NetworkListing)->Arg(1000);
BENCHMARK(BM_VolumeListing)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
