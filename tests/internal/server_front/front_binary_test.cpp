// Drives the built service: the rate limit on the metrics route, start-up
// refusal of a limiter that cannot work, the landing page and the icon.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpGet;
using testsupport::HttpRequest;
using testsupport::Process;

// A service on a free port with its own configuration, log file and an
// engine tool that has no fixtures (every scrape finds nothing, quickly).
struct Service {
  // Holds the configuration, the log file and the engine directory, and is removed as a whole by
  // the destructor.
  std::string dir;
  int port = 0;
  // Null until Start launches the binary, so the destructor tests it before asking whether the
  // process runs.
  std::unique_ptr<Process> proc;

  // Returns as soon as the process is launched, not when it listens. Each test must then call
  // WaitForPort before its first request, or Wait on the process when start-up is expected to
  // fail.
  static Service Start(const std::vector<std::string>& flags, const std::string& metricsPath = "/metrics") {
    testsupport::EnsureFixedConfig();
    Service s;
    s.dir = testsupport::MakeTempDir();
    s.port = testsupport::FreePort();
    // Stays empty; it is handed to the fake tool through FAKE_PODMAN_DIR below.
    std::filesystem::create_directories(s.dir + "/engine");
    // The file must be complete before the process starts, since it carries the port that the test
    // will poll. CORVATH_FAKE_PODMAN has to expand to a string literal, because it is joined to
    // its neighbours by literal concatenation.
    testsupport::WriteFile(s.dir + "/corvath.yaml", "log:\n  level: debug\n  log_path: " + s.dir +
                                                        "/exporter.log\n"
                                                        "address: 127.0.0.1\n"
                                                        "port: " +
                                                        std::to_string(s.port) +
                                                        "\n"
                                                        "metricsPath: " +
                                                        metricsPath +
                                                        "\n"
                                                        "podman_path: " CORVATH_FAKE_PODMAN "\n");
    std::vector<std::string> args = {"-c", s.dir + "/corvath.yaml"};
    args.insert(args.end(), flags.begin(), flags.end());
    s.proc = Process::Start(CORVATH_BINARY, args, {"FAKE_PODMAN_DIR=" + s.dir + "/engine"});
    return s;
  }

  // Stops the process before deleting its directory, because the service's log file lives there.
  // The wait is bounded at five seconds, so a service that ignores SIGTERM cannot hang the test
  // here. A process that has already exited, as in the start-up refusal test, gets no signal.
  ~Service() {
    if (proc && proc->Running()) {
      proc->Signal(SIGTERM);
      proc->Wait(5s);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  Service() = default;
  // The declared destructor suppresses the implicit move constructor and unique_ptr rules out
  // copying, so Start could not return a Service by value without this line.
  Service(Service&&) = default;
};

TEST(RateLimitedService, RefusesTheThirdQuickScrapeButNeverTheOtherRoutes) {
  // Two tokens and a ten second interval: scrapes one and two use up the bucket, and the next two
  // must follow quickly enough that no token has come back.
  auto svc = Service::Start({"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "10s"});
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();

  for (int i = 0; i < 2; ++i) EXPECT_EQ(HttpGet(svc.port, "/metrics").status, 200) << "scrape " << i;

  // Refusing twice in a row shows that a refused scrape does not free a token for the next one.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto refused = HttpGet(svc.port, "/metrics");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.Header("Content-Type"), "text/html");
    EXPECT_EQ(refused.body, "rate limited");
  }

  // The bucket is empty, yet the other routes keep answering.
  for (int i = 0; i < 5; ++i) {
    // Five rounds are more than the bucket of two could cover, so a limiter wrongly applied to one
    // of these routes would show up as a 429 even if it had a bucket of its own.
    SCOPED_TRACE(i);
    EXPECT_EQ(HttpGet(svc.port, "/").status, 200);
    EXPECT_EQ(HttpGet(svc.port, "/healthz").status, 200);
    EXPECT_EQ(HttpRequest(svc.port, "POST", "/healthz").status, 200);
    EXPECT_EQ(HttpGet(svc.port, "/favicon.ico").status, 200);
    EXPECT_EQ(HttpGet(svc.port, "/nothing").status, 404);
  }
}

TEST(RateLimitedService, LimitFollowsTheConfiguredMetricsPath) {
  // With a single token, the second request to the configured path is already refused. The long
  // interval keeps a slow test machine from seeing a refill in between.
  auto svc = Service::Start({"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1m"}, "/stats");
  ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();
  EXPECT_EQ(HttpGet(svc.port, "/stats").status, 200);
  EXPECT_EQ(HttpGet(svc.port, "/stats").status, 429);
  // "/metrics" is now just an unknown path: the landing page's 404, no limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(svc.port, "/metrics").status, 404);
}

TEST(RateLimitedService, LimiterThatCannotWorkStopsStartUp) {
  struct Case {
    std::vector<std::string> flags;
    // Only a part of the expected stderr text, since it is searched for and not compared whole.
    const char* error;
  };
  const Case cases[] = {
      {{"--rate_limit_size", "0"}, "limit must be greater than zero"},
      {{"--rate_limit_size=-3"}, "limit must be greater than zero"},
      {{"--rate_limit_interval", "0s"}, "invalid limit"},
      {{"--rate_limit_interval=-1s"}, "invalid limit"},
      // The size is checked first.
      {{"--rate_limit_size", "0", "--rate_limit_interval", "0s"}, "limit must be greater than zero"},
  };
  for (const auto& c : cases) {
    // Each case switches the limiter on first; the case's flags then supply the setting that must
    // be rejected.
    std::vector<std::string> flags = {"--use_ratelimit"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(testing::PrintToString(flags));
    auto svc = Service::Start(flags);
    // The result is empty if the process is still running after ten seconds. The assertion below
    // has to come before the dereference, and it also catches a service that wrongly accepted the
    // settings.
    const auto status = svc.proc->Wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running; stderr: " << svc.proc->Stderr();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(svc.proc->Stderr().find(c.error), std::string::npos) << svc.proc->Stderr();
  }
}

TEST(FrontPages, LandingPageAndIconFromTheRunningService) {
  // Running with two paths proves that the link on the page comes from the configuration and is
  // not fixed text.
  for (const char* metricsPath : {"/metrics", "/stats"}) {
    SCOPED_TRACE(metricsPath);
    auto svc = Service::Start({}, metricsPath);
    ASSERT_TRUE(testsupport::WaitForPort(svc.port)) << svc.proc->Stderr();

    const auto page = HttpGet(svc.port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_NE(page.body.find("<title>corvath</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<h1>corvath</h1>"), std::string::npos);
    const auto metrics = page.body.find(std::string("<a href=\"") + metricsPath + "\">Metrics</a>");
    const auto health = page.body.find("<a href=\"/healthz\">Health Check</a>");
    // Both positions are asserted before they are compared. npos is the largest size_t, so a
    // missing health link would otherwise satisfy the order check.
    ASSERT_NE(metrics, std::string::npos) << page.body;
    ASSERT_NE(health, std::string::npos);
    EXPECT_LT(metrics, health);
    EXPECT_NE(page.body.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos);

    // The query string is not looked at; every method gets the page.
    EXPECT_EQ(HttpGet(svc.port, "/?x=1").body, page.body);
    // Comparing with the first page's whole body shows that neither the method nor the query
    // changes a byte of it.
    EXPECT_EQ(HttpRequest(svc.port, "POST", "/").body, page.body);

    // "/healthz/" is in the list because the trailing slash makes it a different path from the
    // health route.
    for (const char* path : {"/index.html", "/nothing", "/healthz/"}) {
      SCOPED_TRACE(path);
      const auto missing = HttpGet(svc.port, path);
      EXPECT_EQ(missing.status, 404);
      EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(missing.body, "404 page not found\n");
    }

    const auto icon = HttpGet(svc.port, "/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");
    // 4286 is 6 bytes of header, 16 of directory entry, 40 of bitmap header, 4096 of pixels and
    // 128 of mask.
    ASSERT_EQ(icon.body.size(), 4286u);
    // The explicit length 6 is needed because the literal starts with a NUL; built from the
    // pointer alone, the string would be empty.
    EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  }
}

}  // namespace
}  // namespace corvath
