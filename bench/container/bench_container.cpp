// Cost of a container scrape beside the engine commands it runs.
//
// BM_ParseAndEmit: reading a listing, the statistics and one inspection per
// container, then emitting every sample, with no engine at all.
// BM_FakeEngineOnly / BM_ContainerScrape: the N + 2 invocations of the fake
// engine alone, and a whole scrape against the same fake engine; their
// difference is what the collector adds to the engine's own time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/container/container.h"
#include "pkg/exec/exec.h"
#include "pkg/logger/logger.h"
#include "internal/metrics/tool/container.h"

namespace {

using namespace corvath;
using metrics::container::ContainerCollector;

// The result has 64 hex digits, and the index appears both in the first 12 and in the last 52.
// ID(1) is c0ffee000001 followed by 51 zeros and a 1, so an identifier cut to 12 characters still
// differs per container, which MakeStats relies on.
std::string ID(int i) { return fmt::format("{:012x}{:052x}", 0xc0ffee000000ull + static_cast<unsigned>(i), i); }

// Compose-style labels, as a project's containers carry them.
std::string Labels(int i, int count) {
  if (count == 0) return "null";
  std::string out = "{";
  for (int k = 0; k < count; ++k) {
    out += fmt::format(R"({}"com.docker.compose.key{}":"value-{}-{}")", k ? "," : "", k, i, k);
  }
  return out + "}";
}

// A listing element shaped like Podman 4.3's, with the keys it really prints.
std::string MakeListing(int n, int labels = 0) {
  std::string out = "[\n";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"(  {{"AutoRemove":false,"Command":["httpd","-f","-p","80"],"CreatedAt":"2 hours ago","Exited":false,)"
        R"("ExitedAt":-62135596800,"ExitCode":0,"Id":"{0}","Image":"localhost/web:{1}","ImageID":"{0}",)"
        R"("IsInfra":false,"Labels":{5},"Mounts":["/data"],"Names":["web-{1}"],"Namespaces":{{}},)"
        R"("Networks":["podman"],"Pid":{2},"Pod":"","PodName":"","Ports":[{{"host_ip":"127.0.0.1",)"
        R"("container_port":80,"host_port":{3},"range":1,"protocol":"tcp"}}],"Size":null,)"
        R"("StartedAt":1797359458,"State":"running","Status":"Up 2 hours","Created":1797359400}}{4})",
        ID(i), i, 1000 + i, 20000 + i, i + 1 < n ? ",\n" : "\n", Labels(i, labels));
  }
  return out + "]\n";
}

// Each entry carries only the first 12 characters of the listing's Id. Both texts must be built
// with the same n and through ID, or the statistics would name containers that the listing doesn't
// have.
std::string MakeStats(int n) {
  std::string out = "[\n";
  for (int i = 0; i < n; ++i) {
    // The index becomes the whole milliseconds of the CPU time, so container 3 reports 3.437506ms
    // while the other figures are the same for every container.
    out += fmt::format(
        R"( {{"id":"{}","name":"web-{}","cpu_time":"{}.437506ms","cpu_percent":"2.21%","avg_cpu":"2.21%",)"
        R"("mem_usage":"254kB / 25.28GB","mem_percent":"0.00%","net_io":"472B / 2.35kB","block_io":"12kB / 3MB",)"
        R"("pids":"1"}}{})",
        ID(i).substr(0, 12), i, i, i + 1 < n ? ",\n" : "\n");
  }
  return out + "]\n";
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A real inspection of Podman 4.3 (about 9 kB), answered for every container.
std::string InspectOutput() {
  // CORVATH_FIXTURES has to expand to a string literal, because the path is formed by joining
  // adjacent literals at compile time.
  return ReadFile(CORVATH_FIXTURES "/real/inspect_1c8909dd31dc8f307b072cd52ad2ef40645f6e4acef4a0b336aab65f6944cf61.out");
}

// Stores no samples, so the benchmarks don't pay for a growing vector. The sum reads every value,
// and handing it to DoNotOptimize keeps that work from being removed.
class CountingSink : public prometheus::SampleSink {
 public:
  void Send(prometheus::MetricSample sample) override {
    ++count;
    sum += sample.value;
  }
  size_t count = 0;
  double sum = 0;
};

// The scrape logs at debug level only; warnings still show.
std::unique_ptr<logger::Logger> QuietLogger() {
  auto log = logger::NewStartupLogger();
  log->SetLevel(logger::Level::Warning);
  return log;
}

void BM_ParseAndEmit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string listing = MakeListing(n), stats = MakeStats(n), inspect = InspectOutput();
  auto log = QuietLogger();
  auto collector = metrics::container::NewCollector(CORVATH_FAKE_PODMAN, *log);
  auto parser = metrics::container::NewParser();
  size_t samples = 0;
  for (auto _ : state) {
    auto status = parser->Parse(listing);
    if (!status || !parser->ParseStats(stats, *status)) state.SkipWithError("parse failed");
    metrics::core::JSONParser json;
    for (auto& c : status->Containers) (void)ContainerCollector::parseInspectOutput(json, inspect, c);
    CountingSink sink;
    (void)collector->Send(status, sink);
    benchmark::DoNotOptimize(sink.sum);
    samples = sink.count;
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["listing_kB"] = static_cast<double>(listing.size()) / 1000;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ParseAndEmit)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Reading the listing of 1,000 containers with this many labels each: what
// keeping the labels costs whether or not a key asks for them.
void BM_ListingWithLabels(benchmark::State& state) {
  const std::string listing = MakeListing(1000, static_cast<int>(state.range(0)));
  auto parser = metrics::container::NewParser();
  for (auto _ : state) {
    auto status = parser->Parse(listing);
    benchmark::DoNotOptimize(status);
  }
  state.counters["listing_kB"] = static_cast<double>(listing.size()) / 1000;
}
BENCHMARK(BM_ListingWithLabels)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

// A fake engine directory answering a scrape of n containers.
struct FakeEngine {
  // The file names spell the command's arguments with underscores for spaces, so "ps -a --format
  // json" is answered from ps_-a_--format_json.out. The environment variable must be set before
  // the first command runs, since child processes take their environment from this one.
  explicit FakeEngine(int n) {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/corvath-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any command can read it.
    std::ofstream(dir + "/ps_-a_--format_json.out") << MakeListing(n);
    std::ofstream(dir + "/stats_--no-stream_--format_json.out") << MakeStats(n);
    std::ofstream(dir + "/inspect.out") << InspectOutput();
    ::setenv("FAKE_PODMAN_DIR", dir.c_str(), 1);
    for (int i = 0; i < n; ++i) ids.push_back(ID(i));
  }
  // The object must outlive every command that reads the directory. FAKE_PODMAN_DIR keeps its
  // value until the next FakeEngine overwrites it.
  ~FakeEngine() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::vector<std::string> ids;
};

void BM_FakeEngineOnly(benchmark::State& state) {
  FakeEngine engine(static_cast<int>(state.range(0)));
  std::vector<std::string> statsArgs = {"stats", "--no-stream", "--format", "json"};
  statsArgs.insert(statsArgs.end(), engine.ids.begin(), engine.ids.end());
  for (auto _ : state) {
    bool ok = exec::Run(CORVATH_FAKE_PODMAN, {"ps", "-a", "--format", "json"}).has_value();
    // &= doesn't short-circuit, so the remaining commands still run after a failure and the
    // iteration makes its full number of invocations.
    ok &= exec::Run(CORVATH_FAKE_PODMAN, statsArgs).has_value();
    for (const auto& id : engine.ids) ok &= exec::Run(CORVATH_FAKE_PODMAN, {"inspect", id}).has_value();
    if (!ok) state.SkipWithError("fake engine failed");
  }
  // One ps, one stats and one inspect per container: 10 containers make 12 invocations.
  state.counters["invocations"] = static_cast<double>(engine.ids.size() + 2);
}
// The work happens in child processes, whose CPU time isn't this thread's, so wall time has to
// drive the iteration count.
BENCHMARK(BM_FakeEngineOnly)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContainerScrape(benchmark::State& state) {
  FakeEngine engine(static_cast<int>(state.range(0)));
  auto log = QuietLogger();
  auto collector = metrics::container::NewCollector(CORVATH_FAKE_PODMAN, *log);
  size_t samples = 0;
  for (auto _ : state) {
    CountingSink sink;
    if (!collector->CollectWithError({}, sink)) state.SkipWithError("scrape failed");
    samples = sink.count;
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["invocations"] = static_cast<double>(engine.ids.size() + 2);
}
BENCHMARK(BM_ContainerScrape)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
