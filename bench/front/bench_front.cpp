// Cost of the rate-limit decision on the metrics route and of answering the
// landing page and the icon.
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/server/favicon.h"
#include "internal/server/landpage.h"
#include "pkg/ratelimit/ratelimit.h"

namespace {

using namespace std::chrono_literals;
using corvath::ratelimit::NewRateLimiter;

// A bucket that never runs dry within the run: every Get hands out a token.
void BM_RateLimiterGetAdmitted(benchmark::State& state) {
  static std::shared_ptr<corvath::ratelimit::RateLimiter> limiter;
  if (state.thread_index() == 0) limiter = *NewRateLimiter(1h, int64_t{1} << 60);
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Get());
  if (state.thread_index() == 0) limiter.reset();
}
BENCHMARK(BM_RateLimiterGetAdmitted)->ThreadRange(1, 8)->UseRealTime();

// An empty bucket: every Get is refused.
void BM_RateLimiterGetRefused(benchmark::State& state) {
  static std::shared_ptr<corvath::ratelimit::RateLimiter> limiter;
  if (state.thread_index() == 0) {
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
    corvath::httpserver::Response res;
    page.ServeHTTP(res, req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_LandingPageServe);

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
