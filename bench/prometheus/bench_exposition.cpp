// Gather and encode cost of a large host: 1,000 containers (and 10,000, for
// the curve), 24 families of one sample per container, each with the labels
// id, pod_id and pod_name.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/registry.h"

namespace {

using namespace corvath::prometheus;

// Runs at 10,000 containers carry it in their names; those at 1,000 keep
// the names that earlier figures were measured under.
constexpr int kContainers = 1000;
constexpr int kManyContainers = 10000;
constexpr int kFamilies = 24;

// Emits the same samples on every Collect, copying them as a real collector
// builds fresh ones per scrape.
class HostCollector : public Collector {
 public:
  // The fixed seed makes each instance of a given size hold the same samples, so figures and byte
  // counts compare between runs, and BM_CollectOnly builds the same data as the registry's
  // collector.
  explicit HostCollector(int containers) {
    std::mt19937_64 rng(42);
    auto hex12 = [&] {
      // Sixteen digits and the terminator; only the first twelve digits are kept.
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
      return std::string(buf, 12);  // 64-hex identifiers cut to 12
    };
    std::vector<DescPtr> descs;
    for (int f = 0; f < kFamilies; ++f) {
      // f % 3 decides the suffix here and the value type below, and the two must agree: families
      // 0, 3 and 6 are _total counters, 1 and 2 _bytes gauges.
      descs.push_back(NewDesc("podman_container_metric_" + std::to_string(f) + (f % 3 == 0 ? "_total" : "_bytes"),
                              "Container figure number " + std::to_string(f) + ".", {"id", "pod_id", "pod_name"}));
    }
    for (int c = 0; c < containers; ++c) {
      // Every fourth container has no pod and so two empty labels. The declarators run left to
      // right, so podName can read pod; a pod of 0123456789ab gives pod-012345.
      std::string id = hex12(), pod = c % 4 == 0 ? "" : hex12(), podName = pod.empty() ? "" : "pod-" + pod.substr(0, 6);
      for (int f = 0; f < kFamilies; ++f) {
        double value;
        // The four shapes of number differ in how many digits they take to write, which the text
        // encoder pays for. f % 4 is independent of the counter test: family 3 is a counter
        // holding fractions.
        switch (f % 4) {
          case 0: value = static_cast<double>(rng() % 100000); break;            // counts
          case 1: value = 1.7092836e9 + static_cast<double>(rng() % 1000000); break;  // times
          case 2: value = static_cast<double>(rng() % 4000000000ULL); break;      // sizes
          default: value = static_cast<double>(rng() % 1000000) / 997.0; break;  // fractions
        }
        // Container by container, so samples of one family arrive 24 apart and gathering has to
        // bring them together.
        samples_.push_back(MetricSample{descs[f], f % 3 == 0 ? ValueType::Counter : ValueType::Gauge, value,
                                        {id, pod, podName}});
      }
    }
  }
  void Describe(DescSink&) override {}
  void Collect(const GatherContext&, SampleSink& sink) override {
    for (const auto& s : samples_) sink.Send(s);
  }

 private:
  std::vector<MetricSample> samples_;
};

// One registry per size, built on first use and kept until the process ends, so repeated runs of a
// benchmark don't build the collector again.
GatherRegistry& Registry(int containers = kContainers) {
  static std::map<int, GatherRegistry*> regs;
  GatherRegistry*& reg = regs[containers];
  if (!reg) {
    reg = new GatherRegistry;
    (void)reg->Register(std::make_shared<HostCollector>(containers));
  }
  return *reg;
}

// The gathered families are kept per size so that the encoders are measured without the gather.
// Map nodes don't move, so the returned reference stays valid when the other size is added.
const std::vector<MetricFamily>& Families(int containers = kContainers) {
  static std::map<int, std::vector<MetricFamily>> families;
  auto it = families.find(containers);
  if (it == families.end()) it = families.emplace(containers, *Registry(containers).Gather()).first;
  return it->second;
}

// What the collector alone costs (building 24,000 samples), for comparison
// with the gather that includes it.
void BM_CollectOnly(benchmark::State& state, int containers) {
  HostCollector collector(containers);
  for (auto _ : state) {
    VectorSampleSink sink;
    // Room for all samples at once (24,000 for 1,000 containers), so that growing the vector isn't
    // counted.
    sink.samples.reserve(static_cast<size_t>(containers) * kFamilies);
    collector.Collect({}, sink);
    benchmark::DoNotOptimize(sink.samples);
  }
  state.counters["samples"] = static_cast<double>(containers) * kFamilies;
}
// Without Name the captured case would be called BM_CollectOnly/1000.
BENCHMARK_CAPTURE(BM_CollectOnly, 1000, kContainers)->Name("BM_CollectOnly")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CollectOnly, 10000, kManyContainers)->Unit(benchmark::kMillisecond);

void BM_Gather(benchmark::State& state, int containers) {
  for (auto _ : state) {
    // The result dies at the end of each iteration, so freeing the families is timed with the
    // gather.
    auto families = Registry(containers).Gather();
    benchmark::DoNotOptimize(families);
  }
  state.counters["samples"] = static_cast<double>(containers) * kFamilies;
}
BENCHMARK_CAPTURE(BM_Gather, 1000, kContainers)->Name("BM_Gather")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gather, 10000, kManyContainers)->Unit(benchmark::kMillisecond);

void BM_EncodeText(benchmark::State& state, int containers) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = EncodeText(Families(containers));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_EncodeText, 1000, kContainers)->Name("BM_EncodeText")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, 10000, kManyContainers)->Unit(benchmark::kMillisecond);

void BM_EncodeProto(benchmark::State& state, int containers) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = EncodeProtoDelimited(Families(containers));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_EncodeProto, 1000, kContainers)->Name("BM_EncodeProto")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeProto, 10000, kManyContainers)->Unit(benchmark::kMillisecond);

void BM_EncodeTextGzip(benchmark::State& state, int containers) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The figure covers encoding and compressing; subtract BM_EncodeText for the compression
    // alone.
    auto out = Gzip(EncodeText(Families(containers)));
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_EncodeTextGzip, 1000, kContainers)->Name("BM_EncodeTextGzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeTextGzip, 10000, kManyContainers)->Unit(benchmark::kMillisecond);

// The whole metrics route without HTTP: gather, negotiate, encode, compress.
void BM_ServeExposition(benchmark::State& state, const char* accept, const char* acceptEncoding, int containers) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = ServeExposition(Registry(containers), accept, acceptEncoding);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
constexpr const char* kProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
// Empty strings stand for a client that states no preference and is served uncompressed text.
BENCHMARK_CAPTURE(BM_ServeExposition, text, "", "", kContainers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, protobuf, kProtoAccept, "", kContainers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, text_gzip, "", "gzip", kContainers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, text_10000, "", "", kManyContainers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, protobuf_10000, kProtoAccept, "", kManyContainers)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeExposition, text_gzip_10000, "", "gzip", kManyContainers)->Unit(benchmark::kMillisecond);

// The deflate libraries side by side on the same 1,000-container exposition,
// text and protobuf, each writing one gzip member of the whole body. zlib is
// what Gzip used first (level 1); ISA-L's igzip and libdeflate are the
// faster candidates Debian ships. Every output is inflated by zlib once,
// outside the timing, so a figure never stands for a broken stream.
std::string ZlibGzip(std::string_view in, int level) {
  z_stream zs{};
  // Adding 16 to the window bits asks for a gzip header and trailer instead of zlib's.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the settings above, so it comes after the init; with that much room
  // one Z_FINISH call completes the stream, and out is then cut to what was written.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // avail_in is 32 bits wide, so the body must stay below 4 GiB.
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string IsalGzip(std::string_view in, int level) {
  // Working memory for each level, indexed by level, which must be 0 to 3. An empty buffer is
  // passed as null.
  static const size_t kLevelBuf[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                     ISAL_DEF_LVL3_DEFAULT};
  std::vector<uint8_t> levelBuf(kLevelBuf[level]);
  isal_zstream zs;
  // Sets the defaults, so it must come before the settings below; zs is uninitialised until then.
  isal_deflate_init(&zs);
  zs.level = static_cast<uint32_t>(level);
  zs.level_buf = levelBuf.empty() ? nullptr : levelBuf.data();
  zs.level_buf_size = static_cast<uint32_t>(levelBuf.size());
  zs.gzip_flag = IGZIP_GZIP;
  // The whole input is given at once, so the stream ends with this call's data.
  zs.end_of_stream = 1;
  zs.flush = NO_FLUSH;
  // Room beyond the input, since data that doesn't compress grows: 8,000 bytes get 8,000 + 1,000 +
  // 1,024 = 10,024.
  std::string out(in.size() + in.size() / 8 + 1024, '\0');
  zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uint32_t>(in.size());
  zs.next_out = reinterpret_cast<uint8_t*>(out.data());
  zs.avail_out = static_cast<uint32_t>(out.size());
  isal_deflate(&zs);
  out.resize(zs.total_out);
  return out;
}

std::string LibdeflateGzip(std::string_view in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_gzip_compress_bound(c, in.size()), '\0');
  // The arguments are evaluated before resize runs, so the compressor writes into the full buffer,
  // which is then cut to the returned length; that is 0 if the output did not fit.
  out.resize(libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string Inflate(std::string_view gz) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Each pass yields up to 64 KiB. The loop ends at the end of the stream or at the first error,
  // which includes input that stops short: a pass without progress returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Bytes left after the member count as broken too. The marker can't equal an exposition, so
  // BM_Deflate's comparison fails on it.
  return rc == Z_STREAM_END && zs.avail_in == 0 ? out : std::string("<broken gzip>");
}

const std::string& TextBody() {
  static const std::string body = EncodeText(Families());
  return body;
}
const std::string& ProtoBody() {
  static const std::string body = EncodeProtoDelimited(Families());
  return body;
}

// Taking the compressor as a function pointer lets one loop time all three libraries. Each call
// sets up its own state and output buffer, and that is part of the figure.
void BM_Deflate(benchmark::State& state, std::string (*compress)(std::string_view, int), int level, bool proto) {
  const std::string& body = proto ? ProtoBody() : TextBody();
  const std::string once = compress(body, level);
  if (Inflate(once) != body) {
    state.SkipWithError("the output does not inflate to the body");
    return;
  }
  for (auto _ : state) {
    std::string out = compress(body, level);
    benchmark::DoNotOptimize(out);
  }
  // Sizes come from the checked output, not the timed ones; bytes over in is the compression
  // ratio, and the throughput counts uncompressed input.
  state.counters["bytes"] = static_cast<double>(once.size());
  state.counters["in"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// Level numbers are each library's own scale: compare by time and bytes, not by equal level.
BENCHMARK_CAPTURE(BM_Deflate, text_zlib_1, ZlibGzip, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, text_isal_0, IsalGzip, 0, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, text_isal_1, IsalGzip, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, text_isal_2, IsalGzip, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, text_libdeflate_1, LibdeflateGzip, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, text_libdeflate_2, LibdeflateGzip, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, text_libdeflate_4, LibdeflateGzip, 4, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_zlib_1, ZlibGzip, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_isal_0, IsalGzip, 0, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_isal_1, IsalGzip, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_isal_2, IsalGzip, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_libdeflate_1, LibdeflateGzip, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_libdeflate_2, LibdeflateGzip, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, proto_libdeflate_4, LibdeflateGzip, 4, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
