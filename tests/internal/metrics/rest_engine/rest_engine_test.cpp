/*
 * Exercises the engine that reads container data over a Unix socket, first in-process and then
 * through the built binary. A UnixServer answers each request target with captured replies, and
 * single tests override some targets to return errors, oversized bodies or silence. Most tests
 * read kinds one by one through the engine's sources, then compare the results with the list of
 * requests the server saw, so both the data and the number of requests are pinned. The binary
 * tests scrape over HTTP and check that the process outlives a lost service and keeps its memory
 * bounded.
 */
#include "internal/metrics/engine/rest_engine.h"

#include "internal/metrics/podman.h"

#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <filesystem>
#include <map>
#include <mutex>

#include "pkg/restclient/client.h"
#include "pkg/restclient/unix_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/captured_rest.h"
#include "support/process.h"
#include "internal/settings/file.h"

namespace corvath::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Answer;
using testsupport::Reply;
using testsupport::UnixServer;

std::string Fixture(const std::string& name) { return testsupport::RestFixture(name); }
// A plain function, so it serves both as a server's whole handler and as the fallback inside the
// lambdas that override single targets.
constexpr auto Captured = testsupport::CapturedRestAnswer;

using testsupport::ManualClock;

// The fixture picks a socket path in a new directory but starts no server; a test that creates
// none meets a path that does not exist.
class RestEngineTest : public ::testing::Test {
 protected:
  std::string dir = testsupport::MakeTempDir();
  std::string sock = dir + "/podman.sock";
  testsupport::LogCapture serviceLog;  // the container source logs there
  logger::Logger service = serviceLog.MakeLogger();
  testsupport::LogCapture collectorsLog;
  logger::Logger log = collectorsLog.MakeLogger();

  // A null clock means the system clock; tests of expiry pass a manual one.
  std::shared_ptr<Engine> Make(std::chrono::nanoseconds infoTTL = {}, std::shared_ptr<clock::Clock> clock = nullptr) {
    EngineSettings s;
    s.socket = sock;
    s.infoTTL = infoTTL;
    return NewRestEngine(s, {service, log}, clock ? clock : clock::NewSystemClock());
  }
};

// Every kind's reading, one kind after another.
struct Readings {
  errors::Result<container::Status> containers;
  errors::Result<image::Status> images;
  errors::Result<pod::Status> pods;
  errors::Result<network::Status> networks;
  errors::Result<volume::Status> volumes;
  errors::Result<system::Status> system;
};
// The Status type alone selects the source. The string is unnamed and unused, and only labels the
// kind at the call.
template <typename Status>
errors::Result<Status> ReadKind(const Engine& e, std::string_view, const core::ScrapeContext& ctx = {}) {
  return e.Sources().Get<Status>()->Read(ctx);
}
Readings ReadEach(const Engine& e, const core::ScrapeContext& ctx = {}) {
  // Elements of a braced list are evaluated left to right, so the kinds are read strictly one
  // after another in this order.
  return {ReadKind<container::Status>(e, "container", ctx), ReadKind<image::Status>(e, "image", ctx),
          ReadKind<pod::Status>(e, "pod", ctx),             ReadKind<network::Status>(e, "network", ctx),
          ReadKind<volume::Status>(e, "volume", ctx),       ReadKind<system::Status>(e, "system", ctx)};
}

// Gives the first match or null. The pointer leads into s and is valid only while that Status
// lives unchanged.
const container::Container* ByName(const container::Status& s, const std::string& name) {
  auto it = std::find_if(s.Containers.begin(), s.Containers.end(), [&](const auto& c) { return c.Name == name; });
  return it == s.Containers.end() ? nullptr : &*it;
}

TEST_F(RestEngineTest, ReadsEveryKindFromTheService) {
  UnixServer server(sock, Captured);
  auto engine = Make();
  Readings s = ReadEach(*engine);
  ASSERT_TRUE(s.containers) << s.containers.error().Text();
  ASSERT_EQ(s.containers->Containers.size(), 6u);
  const auto* web = ByName(*s.containers, "web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->MemoryUsage, 262144);  // statistics merged
  EXPECT_DOUBLE_EQ(web->CPUSystemSeconds, 0.020);
  EXPECT_EQ(web->Health, -1);  // inspected: no health check
  EXPECT_EQ(web->Ports, "127.0.0.1:18090->80/tcp");
  ASSERT_TRUE(s.pods) << s.pods.error().Text();
  ASSERT_EQ(s.pods->Pods.size(), 1u);
  EXPECT_EQ(s.pods->Pods[0].InfraID.size(), 12u);  // from the inspection
  ASSERT_TRUE(s.images);
  EXPECT_EQ(s.images->Images.size(), 2u);
  ASSERT_TRUE(s.networks);
  EXPECT_EQ(s.networks->Networks.size(), 2u);
  ASSERT_TRUE(s.volumes);
  EXPECT_EQ(s.volumes->Volumes.size(), 1u);
  ASSERT_TRUE(s.system);
  EXPECT_EQ(s.system->APIVersion, "4.3.1");
  // One listing, one statistics request, then an inspection per container and pod.
  auto targets = server.Targets();
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](const std::string& t) { return t.find("/stats?") != std::string::npos; }), 1);
  // The sum is 14: container listing, statistics, six container inspections, pod listing, one pod
  // inspection, and one request each for images, networks, volumes and system.
  EXPECT_EQ(targets.size(), 1u + 1u + 6u + 1u + 1u + 4u);
}

TEST_F(RestEngineTest, AContainerGoneBeforeItsInspectionIsLeftOut) {
  const std::string listing = Fixture("containers_json.json");
  UnixServer server(sock, [](const std::string& target) {
    // The two overrides stand before the fallback and separate the cases: a 404 means the
    // container no longer exists, while a 500 says nothing about that.
    if (target.find("/containers/c09a5589d392") != std::string::npos) return Reply{Fixture("raw_no_such_container.http")};
    if (target.find("/containers/1abe9123d336") != std::string::npos) {
      return Reply{Answer(500, "Internal Server Error", R"({"cause":"x","message":"database is locked","response":500})")};
    }
    return Captured(target);
  });
  Readings s = ReadEach(*Make());
  ASSERT_TRUE(s.containers) << s.containers.error().Text();
  EXPECT_EQ(ByName(*s.containers, "sleeper"), nullptr);  // 404: gone
  const auto* fresh = ByName(*s.containers, "fresh");    // another failure: kept, health unknown
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Health, -1);
  // Six are listed and only sleeper is dropped; fresh still counts although its inspection failed.
  EXPECT_EQ(s.containers->Containers.size(), 5u);
  // Neither failure is returned to the caller, so the service log is where they can be seen.
  const std::string logged = serviceLog.Text();
  EXPECT_THAT(logged, HasSubstr("Failed to inspect container c09a5589d392"));
  EXPECT_THAT(logged, HasSubstr("database is locked"));
}

TEST_F(RestEngineTest, ARefusedContainerIsNeitherInspectedNorMeasured) {
  UnixServer server(sock, Captured);
  EngineSettings settings;
  settings.socket = sock;
  // Returning false refuses a container by name. Two of the six are refused, which leaves four.
  settings.keepContainer = [](std::string_view name) { return name != "sleeper" && name != "fresh"; };
  auto containers = ReadKind<container::Status>(*NewRestEngine(settings, {service, log}), "container");
  ASSERT_TRUE(containers) << containers.error().Text();
  EXPECT_EQ(containers->Containers.size(), 4u);
  EXPECT_EQ(ByName(*containers, "sleeper"), nullptr);
  EXPECT_EQ(ByName(*containers, "fresh"), nullptr);
  ASSERT_NE(ByName(*containers, "web"), nullptr);
  // The loop alone would also pass if no statistics were requested at all, so this flag proves
  // that the request was made for the kept containers.
  bool measured = false;
  for (const auto& target : server.Targets()) {
    EXPECT_THAT(target, Not(HasSubstr("c09a5589d392")));  // sleeper
    EXPECT_THAT(target, Not(HasSubstr("1abe9123d336")));  // fresh
    measured = measured || target.find("/stats?") != std::string::npos;
  }
  EXPECT_TRUE(measured);
  // Listing, one statistics request and four inspections make 6, against 8 when nothing is
  // refused.
  EXPECT_EQ(server.Targets().size(), 1u + 1u + 4u);
}

TEST_F(RestEngineTest, EveryRequestIsObservedUnderItsKindWithItsResult) {
  UnixServer server(sock, [](const std::string& target) {
    if (target.find("/containers/c09a5589d392") != std::string::npos) return Reply{Fixture("raw_no_such_container.http")};
    if (target.find("/images/json") != std::string::npos) return Reply{Answer(500, "Internal Server Error", "{}")};
    return Captured(target);
  });
  std::mutex mu;
  std::map<std::pair<std::string, bool>, int> seen;
  EngineSettings settings;
  settings.socket = sock;
  // The callback holds references to mu and seen, which are declared before the engine and outlive
  // it. The lock keeps the counts right should observations come from several threads.
  settings.observe = [&](std::string_view kind, bool ok, double seconds) {
    EXPECT_GE(seconds, 0);
    std::lock_guard lock(mu);
    ++seen[{std::string(kind), ok}];
  };
  (void)ReadEach(*NewRestEngine(settings, {service, log}));
  // Seven container successes are the listing, the statistics and five inspections; sleeper's 404
  // is the one failure. With two for pods and one for each of the other four kinds the total is
  // 14, the number of requests the server saw.
  const std::map<std::pair<std::string, bool>, int> want = {
      {{"container", true}, 1 + 1 + 5}, {{"container", false}, 1}, {{"pod", true}, 1 + 1},
      {{"image", false}, 1},           {{"network", true}, 1},    {{"volume", true}, 1},
      {{"system", true}, 1},
  };
  EXPECT_EQ(seen, want);
  int observed = 0;
  for (const auto& [key, n] : seen) observed += n;
  EXPECT_EQ(observed, static_cast<int>(server.Targets().size()));
}

TEST_F(RestEngineTest, EveryKindFailsNamingAnUnreachableSocket) {
  // No server is started, so the socket file does not exist. Building the engine still works; the
  // failure appears at each reading and names the path.
  Readings s = ReadEach(*Make());
  for (const errors::Error* err : {&s.containers.error(), &s.images.error(), &s.pods.error(), &s.networks.error(),
                                   &s.volumes.error(), &s.system.error()}) {
    EXPECT_THAT(err->Text(), HasSubstr("cannot connect to the engine's REST service at " + sock + ": no such file or directory"));
  }
  EXPECT_THAT(s.containers.error().Text(), ::testing::StartsWith("failed to get container list: "));
}

TEST_F(RestEngineTest, AnswersThatAreNotJSONOrTooLargeFailTheirKind) {
  UnixServer server(sock, [](const std::string& target) {
    if (target.ends_with("/images/json")) return Reply{Answer(200, "OK", "<html>busy</html>")};
    // A valid 200 answer whose body is 2097152 blanks, twice the 1048576 bytes allowed below, so
    // it is the size and not the status that fails the kind.
    if (target.ends_with("/volumes/json")) return Reply{Answer(200, "OK", std::string(size_t{2} << 20, ' '))};
    return Captured(target);
  });
  EngineSettings settings;
  settings.socket = sock;
  settings.maxOutput = size_t{1} << 20;
  Readings s = ReadEach(*NewRestEngine(settings, {service, log}));
  ASSERT_FALSE(s.images);
  EXPECT_THAT(s.images.error().Text(), HasSubstr("failed to parse image output"));
  ASSERT_FALSE(s.volumes);
  EXPECT_THAT(s.volumes.error().Text(), HasSubstr("limit of 1MiB"));
  // The bad answers stay with their own kinds; the others read normally under the same limit.
  EXPECT_TRUE(s.containers);
  EXPECT_TRUE(s.networks);
}

TEST_F(RestEngineTest, AHungServiceMeetsTheScrapeDeadline) {
  UnixServer server(sock, [](const std::string& target) {
    // The pattern covers the listing as well as statistics and inspections, so the container kind
    // is stuck at its very first request.
    if (target.find("/containers/") != std::string::npos) return Reply{"", true};
    return Captured(target);
  });
  // The deadline is a point on the steady clock, while scrapeTimeout is the length that appears in
  // the error text: 300ms becomes 0.3s.
  core::ScrapeContext ctx{.deadline = std::chrono::steady_clock::now() + 300ms, .scrapeTimeout = 300ms};
  auto engine = Make();
  auto containers = ReadKind<container::Status>(*engine, "container", ctx);
  ASSERT_FALSE(containers);
  EXPECT_TRUE(errors::Is(containers.error(), restclient::ErrDeadline())) << containers.error().Text();

  // The kinds are read at once: the others are answered by the deadline.
  ctx.deadline = std::chrono::steady_clock::now() + 300ms;
  // The deadline was set anew above because the first reading ran until the old one had passed.
  prometheus::VectorSampleSink sink;
  auto result = NewPodmanCollector({service, log}, engine)->CollectWithError(ctx, sink);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr("scrape time-out of 0.3s"));
  // The image samples must be there although the container kind comes earlier in the order and
  // fails.
  EXPECT_TRUE(std::any_of(sink.samples.begin(), sink.samples.end(),
                          [](const auto& s) { return s.desc->fqName == "podman_image_info"; }));
}

TEST_F(RestEngineTest, VersionsAreReusedForTheirTTLButAFailureNever) {
  // Both values are shared between the test and the server's handler, hence the atomics.
  std::atomic<int> infos{0};
  std::atomic<bool> failInfo{true};
  UnixServer server(sock, [&](const std::string& target) {
    if (target.ends_with("/info")) {
      ++infos;
      if (failInfo) return Reply{Answer(500, "Internal Server Error", R"({"message":"not yet"})")};
    }
    return Captured(target);
  });
  // Time moves only through Advance, so expiry is tested without waiting.
  auto clock = std::make_shared<ManualClock>(std::chrono::nanoseconds(1'000'000'000'000'000'000));
  auto engine = Make(5min, clock);
  // The first reading fails and is not kept, so the next one asks again: infos goes from 1 to 2.
  EXPECT_FALSE(ReadKind<system::Status>(*engine, "system"));
  failInfo = false;
  EXPECT_TRUE(ReadKind<system::Status>(*engine, "system"));
  // Four minutes after the successful reading the five-minute limit has not passed, and the count
  // stays at 2.
  clock->Advance(4min);
  EXPECT_TRUE(ReadKind<system::Status>(*engine, "system"));
  EXPECT_EQ(infos.load(), 2);
  // Now six minutes have passed since that reading, so the versions are requested again and infos
  // reaches 3.
  clock->Advance(2min);
  EXPECT_TRUE(ReadKind<system::Status>(*engine, "system"));
  EXPECT_EQ(infos.load(), 3);
}

TEST_F(RestEngineTest, SurvivesTheServiceRestartingBetweenScrapes) {
  // The engine is made before any server exists and is kept throughout, so it has to connect again
  // by itself. The inner block ends the first server's life.
  auto engine = Make();
  {
    UnixServer first(sock, Captured);
    ASSERT_TRUE(ReadKind<container::Status>(*engine, "container"));
  }
  EXPECT_FALSE(ReadKind<container::Status>(*engine, "container"));  // down
  // Binds the same path again, as a restarted service would.
  UnixServer second(sock, Captured);
  Readings s = ReadEach(*engine);
  ASSERT_TRUE(s.containers) << s.containers.error().Text();
  EXPECT_EQ(s.containers->Containers.size(), 6u);
}

// The binary, configured with engine.socket, against a service answering
// with the captured answers; its engine tool does not exist, so any command
// it ran would fail the scrape.
TEST(RestBinaryTest, ScrapesThroughTheSocketAndSurvivesItsLoss) {
  testsupport::EnsureFixedConfig();
  const std::string dir = testsupport::MakeTempDir(), sock = dir + "/podman.sock";
  const int port = testsupport::FreePort();
  testsupport::WriteFile(dir + "/corvath.yaml", "port: " + std::to_string(port) + "\nlog:\n  log_path: " + dir +
                                                    "/exporter.log\npodman_path: " + dir +
                                                    "/no-such-podman\nengine:\n  socket: unix://" + sock + "\n");
  auto server = std::make_unique<UnixServer>(sock, Captured);
  auto corvath = testsupport::Process::Start(CORVATH_BINARY, {"-c", dir + "/corvath.yaml"});
  // Without this wait the first request could arrive before the exporter listens.
  ASSERT_TRUE(testsupport::WaitForPort(port)) << corvath->Stderr();

  auto up = testsupport::HttpGet(port, "/metrics");
  ASSERT_EQ(up.status, 200);
  // Container samples carry the full 64-character id, unlike the pod samples, whose id is cut to
  // 12.
  const std::string web = "f18349b23e642c9b156625ea99967cc2dcc77bc2f63729add1e4261d60338d95";
  for (const std::string& line : std::vector<std::string>{
           "podman_scrape_collector_success{collector=\"podman\"} 1",
           "podman_container_mem_usage_bytes{id=\"" + web + "\",pod_id=\"\",pod_name=\"\"} 262144",
           "podman_container_cpu_system_seconds_total{id=\"" + web + "\",pod_id=\"\",pod_name=\"\"} 0.02",
           "podman_pod_containers{id=\"ab637071b650\"} 2",
           "podman_system_api_version{version=\"4.3.1\"} 1",
       }) {
    // The added newline makes the value match to its end: a count of 2 would otherwise also match
    // 20.
    EXPECT_THAT(up.body, HasSubstr(line + "\n"));
  }
  EXPECT_THAT(up.body, HasSubstr("pod_name=\"corvath-pod\""));

  // Destroying the server takes the service away while the exporter keeps running. The scrape must
  // still answer 200 and report the loss through the success sample.
  server.reset();
  auto down = testsupport::HttpGet(port, "/metrics");
  EXPECT_EQ(down.status, 200);
  EXPECT_THAT(down.body, HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 0\n"));
  // Waits for the line, since the process writes its output independently of the HTTP answer.
  EXPECT_TRUE(corvath->WaitForStderr("cannot connect to the engine's REST service at " + sock));

  server = std::make_unique<UnixServer>(sock, Captured);
  auto back = testsupport::HttpGet(port, "/metrics");
  EXPECT_THAT(back.body, HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 1\n"));
  EXPECT_THAT(corvath->Stderr(), ::testing::Not(HasSubstr("no-such-podman")));
}


// Resident memory of pid in bytes, from /proc.
std::size_t ResidentBytes(int pid) {
  // The kernel gives VmRSS in kB, hence the factor 1024. stoul skips the blanks after the colon
  // and stops at the unit, so "VmRSS: 2048 kB" gives 2097152. Without such a line the result is 0.
  std::istringstream status(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A service that answers every request with a body that never ends: the
// answers in flight of two concurrent scrapes share one budget, so the
// exporter's memory stays near one answer's cap however many are read.
TEST(RestBinaryTest, EndlessAnswersOfConcurrentScrapesShareOneBudget) {
  testsupport::EnsureFixedConfig();
  const std::string dir = testsupport::MakeTempDir(), sock = dir + "/podman.sock";
  const int port = testsupport::FreePort();
  testsupport::WriteFile(dir + "/corvath.yaml", "port: " + std::to_string(port) + "\nlog:\n  log_path: " + dir +
                                                    "/exporter.log\nengine:\n  socket: unix://" + sock + "\n");
  // A chunked reply announces no total length, so the exporter can find out that the body is too
  // large only while reading it.
  UnixServer server(sock, [](const std::string&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                 .endless = true};
  });
  auto corvath = testsupport::Process::Start(CORVATH_BINARY, {"-c", dir + "/corvath.yaml"});
  ASSERT_TRUE(testsupport::WaitForPort(port)) << corvath->Stderr();
  // Measured once the port answers but before the first scrape, as the baseline for the growth
  // computed at the end.
  [[maybe_unused]] const std::size_t idle = ResidentBytes(corvath->Pid());

  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  // Only this thread writes peak, so the separate load and store lose no update. Spikes shorter
  // than the 2ms pause can go unseen. Up to the join below only EXPECT checks are used: an early
  // return would destroy a joinable thread and terminate the program.
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentBytes(corvath->Pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  // The async policy puts each request on its own thread so that the scrapes overlap; deferred
  // ones would run in turn at get().
  auto first = std::async(std::launch::async, [&] { return testsupport::HttpGet(port, "/metrics"); });
  auto second = std::async(std::launch::async, [&] { return testsupport::HttpGet(port, "/metrics"); });
  for (auto* scrape : {&first, &second}) {
    auto r = scrape->get();
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("podman_scrape_collector_success{collector=\"podman\"} 0\n"));
  }
  // Set only after both scrapes have finished, so their whole course is sampled. The join comes
  // before peak is read for the result.
  done = true;
  watcher.join();

  // Every kind was asked for and none was answered; the failure the scrape
  // reports names the shared limit.
  const auto targets = server.Targets();
  // Looks for each kind's first request only; a kind whose listing fails never gets to its
  // inspections.
  for (const std::string path : {"containers/json", "images/json", "pods/json", "networks/json", "volumes/json", "info"}) {
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                            [&](const std::string& t) { return t.find("/libpod/" + path) != std::string::npos; }))
        << path;
  }
  // The last answer still read may meet its own cap first, once the others
  // have failed and given their share back.
  EXPECT_THAT(corvath->Stderr(), ::testing::ContainsRegex("larger than (the|their) limit of 64MiB"));
  // The min keeps the unsigned subtraction from wrapping: a peak below idle gives 0. A peak of 90
  // MiB over an idle 20 MiB gives 70, within the bound of 80, which leaves 16 MiB beyond the
  // budget.
  const std::size_t above = peak.load() - std::min(peak.load(), idle);
  std::cout << "peak resident memory " << (above >> 20) << " MiB above an idle " << (idle >> 20) << " MiB\n";
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine: resident memory
  // says nothing about the budget there.) Readers draw what they reserve,
  // so the answers in flight stay within the 64 MiB budget; beyond it are
  // the threads' stacks and heaps and the connections' buffers, a few MiB
  // (502 MiB was seen without the budget, 137 MiB when it counted bytes).
  EXPECT_LT(above, std::size_t{80} << 20) << "idle " << (idle >> 20) << " MiB";
#endif
}

}  // namespace
}  // namespace corvath::metrics
