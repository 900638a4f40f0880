// Whole scrapes of the engine collectors, as the service runs them.
//
//   bench_scrape --podman PATH [--mode sequential|fast] [--info-ttl 5m] [--scrapes N]
//   bench_scrape --fake N [--mode ...]      N containers on the fake engine
//   ... --exporter-metrics true|false       answer each scrape as the metrics route
//                                           does (text, no compression), with or
//                                           without the exporter's own families;
//                                           samples then counts sample lines
//   ... --config FILE                       the collectors and containers keys of
//                                           a configuration file
//   ... --labels N                          fake containers with N labels each and
//                                           the inspection fields of the extra families
//   ... --heap service                      the service's heap policy: its fixed mmap
//                                           threshold, and the heap trimmed after each
//                                           scrape (counted in it), as the pool does
//                                           when it falls idle
//   bench_scrape --fake N --scrapes 0 --keep-fake true
//                                           only writes the fake engine's answers
//                                           and prints their directory
//   ... --fake 100,1000,10000               each size in a process of its own, one
//                                           after another, each with its peak RSS
//   ... --watch true                        the engine watched from its event stream
//                                           (the fake's stays open and quiet): the
//                                           first scrape reads all, later ones
//                                           serve what is kept
//   ... --answers text,gzip,protobuf        with --exporter-metrics: the answer of
//                                           each scrape in turn, medians per answer
//
// Per scrape: wall time, our own CPU (getrusage RUSAGE_SELF) and the CPU of
// the engine commands we reaped (RUSAGE_CHILDREN); one line per scrape, then
// the median, and the process's peak RSS.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/exporter/registry.h"
#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/engine/tool_engine.h"
#include "internal/metrics/podman.h"
#include "internal/selfmetrics/selfmetrics.h"
#include "internal/settings/file.h"
#include "internal/settings/settings.h"
#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/registry.h"
#include "pkg/format/duration.h"

namespace corvath {
namespace {

long MinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Adds user and system time; 2 s and 250,000 µs make 2.25. For RUSAGE_CHILDREN the kernel counts
// only children that have ended and been waited for, so a difference covers a scrape's commands
// only if they were reaped before the second reading.
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The temporary stream closes at the end of the statement, so the file is complete when the
// function returns.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// n containers (one in ten running) with their inspections, and one of each
// other kind, for the fake engine; with labels, that many labels each. The
// same n gives the same engine.
std::string MakeFakeEngine(int n, int labels) {
  std::string dir = std::filesystem::temp_directory_path() / fmt::format("corvath-bench-fake-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string listing = "[", stats = "[";
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  for (int i = 0; i < n; ++i) {
    // Random identifiers, as the engine's are: a body of sequential ones
    // compresses thirty-fold, a real one about fourfold.
    std::string id;
    while (id.size() < 64) id += fmt::format("{:016x}", rng());
    const bool running = i % 10 == 0;
    std::string labelObject = "null";
    if (labels > 0) {
      labelObject = "{";
      for (int k = 0; k < labels; ++k) {
        labelObject += fmt::format(R"({}"com.docker.compose.key{}":"value-{}-{}")", k ? "," : "", k, i, k);
      }
      labelObject += "}";
    }
    listing += fmt::format(
        R"({}{{"Id":"{}","Names":["c{}"],"Image":"localhost/corvath-busybox:latest","State":"{}","Pod":"","PodName":"",)"
        R"("Ports":null,"Created":1700000000,"StartedAt":1700000100,"ExitedAt":-62135596800,"ExitCode":0,"Labels":{}}})",
        i ? "," : "", id, i, running ? "running" : "created", labelObject);
    if (running) {
      stats += fmt::format(R"({}{{"id":"{}","pids":"1","cpu_time":"1.5s","mem_usage":"1MB / 2GB",)"
                           R"("net_io":"1kB / 2kB","block_io":"0B / 0B"}})",
                           stats.size() > 1 ? "," : "", id.substr(0, 12));
    }
    const std::string extra =
        labels > 0 ? R"("RestartCount":1,"HostConfig":{"NanoCpus":500000000,"CpuPeriod":100000,"CpuQuota":50000},)" : "";
    const std::string health = labels > 0 ? R"(,"OOMKilled":false,"Health":{"Status":"healthy","FailingStreak":0})" : "";
    Write(dir + "/inspect_" + id + ".out",
          fmt::format(R"([{{"Id":"{}",{}"State":{{"Status":"created"{}}},"SizeRootFs":4096,"SizeRw":0}}])", id, extra,
                      health));
  }
  Write(dir + "/ps_-a_--format_json.out", listing + "]");
  Write(dir + "/stats_--no-stream_--format_json.out", stats + "]");
  for (const char* k : {"images_--format_json", "pod_ls_--format_json", "network_ls_--format_json",
                        "volume_ls_--format_json"}) {
    Write(dir + "/" + k + ".out", "[]");
  }
  Write(dir + "/system_info_--format_json.out", R"({"version":{"APIVersion":"4.3.1"}})");
  // A watched engine's event stream: open, and quiet, for longer than a run.
  Write(dir + "/events.sleep", "3600");
  ::setenv("FAKE_PODMAN_DIR", dir.c_str(), 1);
  return dir;
}

// What each answer asks for: Accept, Accept-Encoding.
struct Answer {
  std::string name, accept, acceptEncoding;
};

std::vector<Answer> AnswersNamed(const std::string& list) {
  std::vector<Answer> out;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (name == "gzip") out.push_back({name, "", "gzip"});
    else if (name == "protobuf") out.push_back({name, std::string(prometheus::kProtoDelimitedContentType), ""});
    else if (name == "protobuf-gzip") out.push_back({name, std::string(prometheus::kProtoDelimitedContentType), "gzip"});
    else out.push_back({"text", "", ""});
  }
  return out;
}

double PeakRssMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Figures {
  double wall, own, children, faults;
  size_t answer;
};

int RunOne(int argc, char** argv, int fake);

// --fake with a list of sizes: each size in a child of its own, so that each
// peak RSS is that size's alone.
int Main(int argc, char** argv) {
  std::string sizes;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--fake") sizes = argv[i + 1];
  }
  if (sizes.find(',') == std::string::npos) return RunOne(argc, argv, std::atoi(sizes.c_str()));
  std::stringstream in(sizes);
  int worst = 0;
  for (std::string size; std::getline(in, size, ',');) {
    std::printf("== %s containers\n", size.c_str());
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const int rc = RunOne(argc, argv, std::atoi(size.c_str()));
      std::fflush(stdout);
      std::_Exit(rc);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) worst = 1;
  }
  return worst;
}

int RunOne(int argc, char** argv, int fake) {
  metrics::EngineSettings settings;
  int scrapes = 5, labels = 0;
  std::string exporterMetrics;  // empty: the collectors alone, no gather
  std::vector<Answer> answers = AnswersNamed("text");
  corvath::settings::Config cfg;
  bool keepFake = false, serviceHeap = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--podman") settings.podmanPath = value;
    else if (key == "--mode") settings.mode = value == "fast" ? metrics::EngineMode::Fast : metrics::EngineMode::Sequential;
    else if (key == "--info-ttl") settings.infoTTL = format::ParseDuration(value).value_or(std::chrono::nanoseconds(0));
    else if (key == "--scrapes") scrapes = std::atoi(value.c_str());
    else if (key == "--watch") settings.watch = value == "true";
    else if (key == "--answers") answers = AnswersNamed(value);
    else if (key == "--exporter-metrics") exporterMetrics = value;
    else if (key == "--labels") labels = std::atoi(value.c_str());
    else if (key == "--keep-fake") keepFake = value == "true";
    else if (key == "--heap") serviceHeap = value == "service";
    else if (key == "--config") {
      auto text = corvath::settings::ReadConfigFile(value);
      if (!text || !corvath::settings::DecodeConfig(*text, cfg)) return 1;
    }
  }
  if (serviceHeap) ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const corvath::settings::Settings checked = corvath::settings::Check(cfg);
  if (auto failed = checked.FirstFailure(corvath::settings::Step::Engine)) {
    std::fprintf(stderr, "%s\n", failed->Text().c_str());
    return 1;
  }
  settings.disabledKinds = checked.engines.engine.disabledKinds;
  settings.keepContainer = checked.engines.engine.keepContainer;
  settings.containerLabels = checked.engines.engine.containerLabels;
  const auto& options = checked.engines.containerOptions;
  std::string fakeDir;
  if (fake > 0) {
    fakeDir = MakeFakeEngine(fake, labels);
    settings.podmanPath = CORVATH_FAKE_PODMAN;
  }
  logger::Logger quiet(std::make_shared<logger::FdWriter>(2), std::make_shared<logger::TextFormatter>(false),
                       logger::Level::Error);
  auto service = logger::NewStartupLogger();
  const metrics::Loggers logs{*service, quiet};
  if (settings.watch) settings.mode = metrics::EngineMode::Fast;
  auto engine = settings.watch ? metrics::NewEngine(settings, logs) : metrics::NewToolEngine(settings, logs);
  auto wrapper = metrics::core::NewScrapeCollector(metrics::NewPodmanCollector(logs, engine, options), quiet);
  // The stream counts as up after a second without a line.
  if (settings.watch) std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // Registered as the service registers it: through the program's registry,
  // unchecked.
  prometheus::GatherRegistry promReg;
  if (!exporterMetrics.empty()) {
    auto registry = std::make_shared<exporter::Registry>();
    registry->Register(wrapper);
    if (!exporter::RegisterPrometheus(promReg, registry)) return 1;
    if (exporterMetrics == "true" && !selfmetrics::Register(promReg, metrics::KindNames())) return 1;
  }

  std::vector<Figures> all;
  for (int i = 0; i < scrapes; ++i) {
    const double own0 = CpuSeconds(RUSAGE_SELF), children0 = CpuSeconds(RUSAGE_CHILDREN);
    const long faults0 = MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    size_t samples = 0, bytes = 0;
    double checking0 = 0, checking = 0;
    bool ok = false;
    if (exporterMetrics.empty()) {
      prometheus::VectorSampleSink sink;
      wrapper->Collect({}, sink);
      samples = sink.samples.size();
      ok = !sink.samples.empty() && sink.samples.back().value == 1;
    } else {
      const Answer& asked = answers[i % answers.size()];
      const auto answer = prometheus::ServeExposition(promReg, asked.accept, asked.acceptEncoding);
      bytes = answer.body.size();
      // Reading the answer back is the scraper's work, not ours.
      checking0 = CpuSeconds(RUSAGE_SELF);
      if (asked.name == "text") {
        for (size_t at = answer.body.find('\n'); at != std::string::npos; at = answer.body.find('\n', at + 1)) {
          if (answer.body.compare(at + 1, 1, "#") != 0 && at + 1 < answer.body.size()) ++samples;
        }
        ok = answer.status == 200 &&
             answer.body.find("\npodman_scrape_collector_success{collector=\"podman\"} 1\n") != std::string::npos;
      } else {
        ok = answer.status == 200 && answer.contentEncoding == asked.acceptEncoding;
      }
      checking = CpuSeconds(RUSAGE_SELF) - checking0;
    }
    if (serviceHeap) ::malloc_trim(0);
    Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              CpuSeconds(RUSAGE_SELF) - own0 - checking, CpuSeconds(RUSAGE_CHILDREN) - children0,
              static_cast<double>(MinorFaults() - faults0), i % answers.size()};
    std::printf("scrape %d%s%s: %zu samples%s, %zu bytes, wall %.3f s, own CPU %.1f ms, engine CPU %.3f s, "
                "host CPU %.3f s, own page faults %.0f\n",
                i + 1, exporterMetrics.empty() ? "" : " ", exporterMetrics.empty() ? "" : answers[f.answer].name.c_str(),
                samples, ok ? "" : " (FAILED)", bytes, f.wall, f.own * 1e3, f.children, f.own + f.children, f.faults);
    all.push_back(f);
  }
  if (keepFake) {
    std::printf("fake engine: %s\n", fakeDir.c_str());
    return 0;
  }
  if (all.empty()) return 0;
  for (size_t a = 0; a < answers.size(); ++a) {
    std::vector<Figures> mine;
    for (const auto& f : all) {
      if (f.answer == a) mine.push_back(f);
    }
    if (mine.empty()) continue;
    auto median = [&](auto field) {
      std::vector<double> v;
      for (const auto& f : mine) v.push_back(field(f));
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("median%s%s: wall %.3f s, own CPU %.1f ms, host CPU %.3f s, own page faults %.0f\n",
                exporterMetrics.empty() ? "" : " ", exporterMetrics.empty() ? "" : answers[a].name.c_str(),
                median([](auto f) { return f.wall; }), median([](auto f) { return f.own; }) * 1e3,
                median([](auto f) { return f.own + f.children; }), median([](auto f) { return f.faults; }));
  }
  std::printf("peak RSS %.1f MB\n", PeakRssMB());
  if (!fakeDir.empty()) std::filesystem::remove_all(fakeDir);
  return 0;
}

}  // namespace
}  // namespace corvath

int main(int argc, char** argv) { return corvath::Main(argc, argv); }
