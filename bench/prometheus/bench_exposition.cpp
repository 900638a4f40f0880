// Gather and encode cost of a large host: 1,000 containers, 24 families of
// one sample per container, each with the labels id, pod_id and pod_name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/registry.h"

namespace {

using namespace corvath::prometheus;

constexpr int kContainers = 1000;
constexpr int kFamilies = 24;

// Emits the same samples on every Collect, copying them as a real collector
// builds fresh ones per scrape.
class HostCollector : public Collector {
 public:
  // The fixed seed gives every instance the same samples, so the collector built in BM_CollectOnly
  // carries the same load as the registered one.
  HostCollector() {
    std::mt19937_64 rng(42);
    auto hex12 = [&] {
      // Sixteen hex digits and the terminating zero need 17 bytes.
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
      return std::string(buf, 12);  // 64-hex identifiers cut to 12
    };
    std::vector<DescPtr> descs;
    for (int f = 0; f < kFamilies; ++f) {
      // The suffix uses the same f % 3 test as the value type below, so names ending in _total are
      // exactly the counters: 8 of the 24 families.
      descs.push_back(NewDesc("podman_container_metric_" + std::to_string(f) + (f % 3 == 0 ? "_total" : "_bytes"),
                              "Container figure number " + std::to_string(f) + ".", {"id", "pod_id", "pod_name"}));
    }
    for (int c = 0; c < kContainers; ++c) {
      // Every fourth container belongs to no pod, so 250 of the 1,000 have an empty pod and pod
      // name. The declarators are evaluated from left to right, which lets podName depend on pod.
      std::string id = hex12(), pod = c % 4 == 0 ? "" : hex12(), podName = pod.empty() ? "" : "pod-" + pod.substr(0, 6);
      for (int f = 0; f < kFamilies; ++f) {
        double value;
        // The kind of value follows f % 4, independently of the type chosen by f % 3; family 9 is
        // a counter holding a time. Dividing by 997 mostly gives long fractions, which cost more
        // to print than whole numbers.
        switch (f % 4) {
          case 0: value = static_cast<double>(rng() % 100000); break;            // counts
          case 1: value = 1.7092836e9 + static_cast<double>(rng() % 1000000); break;  // times
          case 2: value = static_cast<double>(rng() % 4000000000ULL); break;      // sizes
          default: value = static_cast<double>(rng() % 1000000) / 997.0; break;  // fractions
        }
        // Samples are stored container by container, so neighbours belong to different families
        // and a gather has to sort them into their families.
        samples_.push_back(MetricSample{descs[f], f % 3 == 0 ? ValueType::Counter : ValueType::Gauge, value,
                                        {id, pod, podName}});
      }
    }
  }
  // Announces nothing in advance; the descriptors arrive with the samples.
  void Describe(DescSink&) override {}
  void Collect(const GatherContext&, SampleSink& sink) override {
    for (const auto& s : samples_) sink.Send(s);
  }

 private:
  std::vector<MetricSample> samples_;
};

// Built on the first call and deliberately never deleted, so it stays usable while other static
// objects are destroyed at exit.
GatherRegistry& Registry() {
  static GatherRegistry* reg = [] {
    auto* r = new GatherRegistry;
    (void)r->Register(std::make_shared<HostCollector>());
    return r;
  }();
  return *reg;
}

// Gathered on the first call and kept. Later calls return the same families, so repeated encodings
// work on identical input without another gather.
const std::vector<MetricFamily>& Families() {
  static const std::vector<MetricFamily> families = *Registry().Gather();
  return families;
}

// What the collector alone costs (building 24,000 samples), for comparison
// with the gather that includes it.
void BM_CollectOnly(benchmark::State& state) {
  HostCollector collector;
  for (auto _ : state) {
    VectorSampleSink sink;
    // Room for all 24,000 samples is reserved at once, so the vector never moves its elements
    // while it is being filled.
    sink.samples.reserve(kContainers * kFamilies);
    collector.Collect({}, sink);
    benchmark::DoNotOptimize(sink.samples);
  }
  state.counters["samples"] = kContainers * kFamilies;
}
BENCHMARK(BM_CollectOnly)->Unit(benchmark::kMillisecond);

void BM_Gather(benchmark::State& state) {
  for (auto _ : state) {
    // The result is local to the iteration, so freeing the families is timed along with building
    // them.
    auto families = Registry().Gather();
    benchmark::DoNotOptimize(families);
  }
  state.counters["samples"] = kContainers * kFamilies;
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

void BM_EncodeText(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = EncodeText(Families());
    // Allocating and freeing the output string is included in each iteration.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);

void BM_EncodeProto(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = EncodeProtoDelimited(Families());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeProto)->Unit(benchmark::kMillisecond);

void BM_EncodeTextGzip(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // This times text encoding and compression together; subtract BM_EncodeText to estimate
    // compression alone. The byte counter reports the compressed size.
    auto out = Gzip(EncodeText(Families()));
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTextGzip)->Unit(benchmark::kMillisecond);

// The whole metrics route without HTTP: gather, negotiate, encode, compress.
void BM_ServeExposition(benchmark::State& state, const char* accept, const char* acceptEncoding) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = ServeExposition(Registry(), accept, acceptEncoding);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The second macro argument becomes part of the benchmark's name, as in BM_ServeExposition/text;
// the remaining ones are passed as accept and acceptEncoding.
BENCHMARK_CAPTURE(BM_ServeExposition, text, "", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, protobuf,
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", "")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, text_gzip, "", "gzip")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
