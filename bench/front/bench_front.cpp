// Cost of the rate-limit decision on the metrics route, of answering the
// landing page and the icon, and of keeping the last reading for the page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/favicon.h"
#include "internal/server/landpage.h"
#include "internal/server/status.h"
#include "pkg/prometheus/metric.h"
#include "pkg/ratelimit/ratelimit.h"

namespace {

using namespace std::chrono_literals;
using corvath::ratelimit::NewRateLimiter;

// A bucket that never runs dry within the run: every Get hands out a token.
void BM_RateLimiterGetAdmitted(benchmark::State& state) {
  // Static so that the threads of a run share one limiter. Thread 0 alone sets and clears it: the
  // library holds every thread at the start of the loop until all have arrived, and again at its
  // end, so no other thread sees the pointer change.
  static std::shared_ptr<corvath::ratelimit::RateLimiter> limiter;
  // 2^60 tokens would last some 36 years at a billion Gets a second. The shift needs the 64-bit 1,
  // as a plain int is too narrow.
  if (state.thread_index() == 0) limiter = *NewRateLimiter(1h, int64_t{1} << 60);
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Get());
  if (state.thread_index() == 0) limiter.reset();
}
// Runs with 1, 2, 4 and 8 threads, judged by wall time so that contention shows.
BENCHMARK(BM_RateLimiterGetAdmitted)->ThreadRange(1, 8)->UseRealTime();

// An empty bucket: every Get is refused.
void BM_RateLimiterGetRefused(benchmark::State& state) {
  static std::shared_ptr<corvath::ratelimit::RateLimiter> limiter;
  if (state.thread_index() == 0) {
    // One token, taken at once by the Get below, with an hour's interval to keep the bucket empty
    // during the run.
    limiter = *NewRateLimiter(1h, 1);
    (void)limiter->Get();
  }
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Get());
  if (state.thread_index() == 0) limiter.reset();
}
BENCHMARK(BM_RateLimiterGetRefused)->ThreadRange(1, 8)->UseRealTime();

void BM_LandingPageServe(benchmark::State& state) {
  auto page = *corvath::server::NewLandingPage("", "corvath", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}},
                                               "1.0.0");
  corvath::httpserver::Request req;
  req.method = "GET";
  req.path = req.target = "/";
  for (auto _ : state) {
    // A fresh response per request, so its construction and release are part of the figure.
    corvath::httpserver::Response res;
    page.ServeHTTP(res, req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_LandingPageServe);

// What a scrape of 1,000 containers collects: the container families (24 a
// container, four of them the page's), with the labels the collectors give.
std::vector<corvath::prometheus::MetricSample> ThousandContainers() {
  using corvath::prometheus::MetricSample;
  using corvath::prometheus::NewDesc;
  // 24 families (info, the three named ones and 20 others) over 1,000 containers, plus two closing
  // samples: 24,002 in all.
  std::vector<corvath::prometheus::MetricSample> samples;
  const auto info = NewDesc("podman_container_info", "h", {"id", "image", "name", "pod_id", "pod_name", "ports"});
  std::vector<corvath::prometheus::DescPtr> others;
  // The order matters: the value expression further down picks state, health and exit code by the
  // indexes 0, 1 and 2.
  for (const char* name : {"podman_container_state", "podman_container_health", "podman_container_exit_code"}) {
    others.push_back(NewDesc(name, "h", {"id", "pod_id", "pod_name"}));
  }
  for (int k = 0; k < 20; ++k) others.push_back(NewDesc("podman_container_other_" + std::to_string(k), "h", {"id", "pod_id", "pod_name"}));
  // Family by family, as the container collector sends them.
  const auto idOf = [](int i) {
    // Twelve hex digits and the terminator; container 1 gets 000000abc001.
    char id[13];
    std::snprintf(id, sizeof id, "%012x", 0xabc000 + i);
    return std::string(id);
  };
  for (int i = 0; i < 1000; ++i) {
    samples.push_back({info, {}, 1, {idOf(i), "busybox", "container-" + std::to_string(i), "", "", ""}});
  }
  for (std::size_t k = 0; k < others.size(); ++k) {
    for (int i = 0; i < 1000; ++i) {
      // States cycle through 0 to 7, every tenth container has health 1, exit codes cycle through
      // 0 to 2, and the other families stay 0.
      const double v = k == 0 ? i % 8 : k == 1 ? (i % 10 == 0 ? 1 : 0) : k == 2 ? i % 3 : 0;
      samples.push_back({others[k], {}, v, {idOf(i), "", ""}});
    }
  }
  const auto success = NewDesc("podman_scrape_collector_success", "h", {"collector"});
  const auto duration = NewDesc("podman_scrape_collector_duration_seconds", "h", {"collector"});
  samples.push_back({duration, {}, 0.8, {"podman"}});
  samples.push_back({success, {}, 1, {"podman"}});
  return samples;
}

// Once per scrape, on the scrape's thread.
void BM_ReadingStatusRecordThousandContainers(benchmark::State& state) {
  const auto samples = ThousandContainers();
  corvath::server::ReadingStatus status({{"", "fast", "tool podman"}});
  // The samples are built before the loop; only Record and the clock reading are timed.
  for (auto _ : state) status.Record(samples, corvath::server::ReadingStatus::Clock::now());
  state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_ReadingStatusRecordThousandContainers)->Unit(benchmark::kMicrosecond);

void BM_LandingPageServeWithStatusThousandContainers(benchmark::State& state) {
  auto status = std::make_shared<corvath::server::ReadingStatus>(
      std::vector<corvath::server::EngineSetting>{{"", "fast", "tool podman"}});
  // Recorded once before the loop, so that the page served has a reading behind it.
  status->Record(ThousandContainers(), corvath::server::ReadingStatus::Clock::now());
  auto made = corvath::server::NewLandingPage("", "corvath", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}},
                                              "1.0.0");
  // WithStatus is called on an rvalue, so made must not be used afterwards.
  const auto page = std::move(*made).WithStatus(status);
  corvath::httpserver::Request req;
  req.method = "GET";
  req.path = req.target = "/";
  std::size_t bytes = 0;
  for (auto _ : state) {
    corvath::httpserver::Response res;
    page.ServeHTTP(res, req);
    // Carried out of the loop for the counter, which reports the last page's size.
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LandingPageServeWithStatusThousandContainers);

void BM_FaviconServe(benchmark::State& state) {
  const corvath::server::favicon icon;
  corvath::httpserver::Request req;
  req.method = "GET";
  req.path = req.target = "/favicon.ico";
  for (auto _ : state) {
    corvath::httpserver::Response res;
    icon.ServeHTTP(res, req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_FaviconServe);

}  // namespace

BENCHMARK_MAIN();
