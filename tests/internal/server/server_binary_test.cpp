// The built service from outside: health route, scrapes, the start and stop
// sequences, listener failure, and a stop while a request is still running.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpGet;
using testsupport::HttpRequest;
using testsupport::Process;
using ::testing::HasSubstr;
using ::testing::Not;

// One service instance: its own directory with the config file, the log file
// and the fake engine's fixtures.
struct Instance {
  // The paths are filled in by the constructor, which also writes the config. A test then calls
  // StartServing when the service should come up, or Start when it is expected to fail.
  std::string dir;
  std::string config;
  std::string log;
  std::string engine;
  int port = 0;
  std::unique_ptr<Process> proc;

  explicit Instance(const std::string& extraConfig = "", const std::string& address = "127.0.0.1") {
    testsupport::EnsureFixedConfig();
    dir = testsupport::MakeTempDir();
    config = dir + "/corvath.yaml";
    log = dir + "/log/exporter.log";
    engine = dir + "/engine";
    // Only the engine directory is created here. The log path lies in a log subdirectory that does
    // not exist yet, so the service has to create it before Log() can return any text.
    std::filesystem::create_directories(engine);
    port = testsupport::FreePort();
    testsupport::WriteFile(config, "address: " + address + "\nport: " + std::to_string(port) +
                                       "\nlog:\n  level: debug\n  log_path: " + log +
                                       "\npodman_path: " CORVATH_FAKE_PODMAN "\n" + extraConfig);
  }
  ~Instance() {
    // The process handle goes first, while its config, log and engine files still exist; member
    // destruction would come only after the directory is removed.
    proc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Returns without waiting for the port, so a test can follow a start-up that ends in an error.
  // The flags come after "-c config" on the command line.
  void Start(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"-c", config};
    args.insert(args.end(), flags.begin(), flags.end());
    proc = Process::Start(CORVATH_BINARY, args, {"FAKE_PODMAN_DIR=" + engine});
  }
  // Starts and waits until it accepts connections.
  void StartServing(std::vector<std::string> flags = {}) {
    Start(std::move(flags));
    // When the port never opens, the service's stderr is added to the failure, as it usually holds
    // the reason.
    ASSERT_TRUE(testsupport::WaitForPort(port)) << proc->Stderr();
  }
  std::string Log() const { return std::filesystem::exists(log) ? testsupport::ReadFile(log) : std::string(); }
};

// Positions of the texts in log, in the order given; fails when one is
// missing or out of order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  // Each search begins where the previous match ended, so other lines may lie between the texts
  // but none may come early. In "a b a" the texts {"b", "a"} pass: b is found at 2, and the search
  // from 3 finds the second a at 4.
  size_t at = 0;
  for (const auto& t : texts) {
    auto found = log.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << log;
    at = found + t.size();
  }
}

TEST(ServiceHealth, AnswersGetAndPostWithTheJsonReport) {
  Instance svc;
  svc.StartServing();
  for (std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The POST carries a small body to show that it does not change the report.
    auto r = HttpRequest(svc.port, method, "/healthz", {}, method == "POST" ? "x=1" : "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"corvath is running normally.\"}\n");
    // Compared with the size of the body received, so the length must count the final newline too.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(r.HasHeader("Date"));
  }
}

TEST(ServiceScrape, CompressesWithGzipWhenAskedAndSpeaksProtobufWhenAsked) {
  Instance svc;
  svc.StartServing();

  // Without any Accept headers this is the baseline: uncompressed text, whose content type the
  // gzip answer below must repeat.
  auto plain = HttpGet(svc.port, "/metrics");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_FALSE(plain.HasHeader("Content-Encoding"));

  auto gz = HttpGet(svc.port, "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("Content-Type"), plain.Header("Content-Type"));
  const std::string inflated = testsupport::Gunzip(gz.body);
  EXPECT_THAT(inflated, HasSubstr("# TYPE podman_scrape_collector_success gauge\n"));

  const std::string delimited = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
  // Protobuf is offered at q=0.7 and text at q=0.3, so the service has to weigh the two and choose
  // protobuf.
  auto pb = HttpGet(svc.port, "/metrics", {{"Accept", delimited + ";q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_EQ(pb.status, 200);
  // Only the beginning is compared, because the service may append further parameters, as the text
  // format does with escaping.
  EXPECT_THAT(pb.Header("Content-Type"), ::testing::StartsWith(delimited));
  // Protobuf stores strings as plain bytes, so a metric name can be searched for without decoding
  // the message.
  EXPECT_THAT(pb.body, HasSubstr("podman_scrape_collector_success"));
}

// n created containers with their inspections, as the fake engine answers
// them in fast mode (one batched inspection).
void WriteContainers(const std::string& engine, int n) {
  std::string listing = "[";
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("{:012x}", 0xc000000 + i) + std::string(52, 'b');
    listing += fmt::format(R"({}{{"Id":"{}","Names":["c{}"],"Image":"localhost/busybox:latest","State":"created",)"
                           R"("Created":1700000000,"StartedAt":0,"ExitedAt":0,"ExitCode":0}})",
                           i ? "," : "", id, i);
    testsupport::WriteFile(engine + "/inspect_" + id + ".out",
                           fmt::format(R"([{{"Id":"{}","State":{{"Status":"created"}},"SizeRootFs":4096,"SizeRw":0}}])", id));
  }
  testsupport::WriteFile(engine + "/ps_-a_--format_json.out", listing + "]");
  testsupport::WriteFile(engine + "/stats_--no-stream_--format_json.out", "[]");
  for (const char* kind : {"images", "pod_ls", "network_ls", "volume_ls"}) {
    testsupport::WriteFile(engine + "/" + kind + "_--format_json.out", "[]");
  }
  testsupport::WriteFile(engine + "/system_info_--format_json.out", R"({"version":{"APIVersion":"4.3.1"}})");
}

// Whether text holds needle; the bodies here are megabytes, too large to
// print on a failure.
bool Holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// What Python's gzip module makes of a body, or "python: ..." on failure.
std::string PythonGunzip(const std::string& dir, const std::string& body) {
  const std::string in = dir + "/body.gz";
  testsupport::WriteFile(in, body);
  auto py = Process::Start("/usr/bin/python3", {"-c",
                                                "import gzip, sys\n"
                                                "sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1], 'rb').read()))",
                                                in});
  auto status = py->Wait(30s);
  if (status != 0) return "python: " + py->Stderr();
  return py->Stdout();
}

// A large host's answer in every format and encoding, read back by an
// independent gzip reader.
TEST(ServiceScrape, GzipAnswersInflateWithPythonInEveryFormat) {
  Instance svc("engine:\n  mode: fast\n");
  constexpr int kContainers = 3000;
  WriteContainers(svc.engine, kContainers);
  svc.StartServing();
  const std::string delimited =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
  const std::string lastId = fmt::format("{:012x}", 0xc000000 + kContainers - 1);
  for (const std::string& accept : {std::string(), delimited}) {
    auto gz = HttpGet(svc.port, "/metrics", {{"Accept", accept}, {"Accept-Encoding", "gzip"}});
    ASSERT_EQ(gz.status, 200) << accept;
    ASSERT_EQ(gz.Header("Content-Encoding"), "gzip") << accept;
    const std::string inflated = PythonGunzip(svc.dir, gz.body);
    EXPECT_TRUE(inflated == testsupport::Gunzip(gz.body)) << accept << ": " << inflated.substr(0, 200);
    EXPECT_GT(inflated.size(), 4 * gz.body.size()) << accept;
    EXPECT_TRUE(Holds(inflated, lastId)) << accept;
    EXPECT_TRUE(Holds(inflated, "podman_scrape_collector_success")) << accept;
  }
  auto plain = HttpGet(svc.port, "/metrics");
  EXPECT_TRUE(Holds(plain.body, "podman_container_info{id=\"" + lastId));
  EXPECT_TRUE(Holds(plain.body, "podman_scrape_collector_success{collector=\"podman\"} 1\n"));
}

// A scraper that reads a little of the answer and hangs up, compressed or
// not: the service goes on answering, the next scrape whole.
TEST(ServiceScrape, ClientClosingMidBodyLeavesTheServiceServing) {
  Instance svc("engine:\n  mode: fast\n");
  WriteContainers(svc.engine, 3000);
  svc.StartServing();
  for (const std::string encoding : {"gzip", "identity"}) {
    for (int round = 0; round < 3; ++round) {
      int fd = testsupport::ConnectLoopback(svc.port);
      ASSERT_GE(fd, 0);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const std::string req = "GET /metrics HTTP/1.1\r\nHost: t\r\nAccept-Encoding: " + encoding + "\r\n\r\n";
      ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      char buf[2048];
      ssize_t got = ::read(fd, buf, sizeof buf);
      EXPECT_GT(got, 0) << encoding;
      EXPECT_THAT(std::string(buf, got > 0 ? got : 0), HasSubstr("HTTP/1.1 200")) << encoding;
      ::close(fd);
    }
    EXPECT_EQ(HttpGet(svc.port, "/healthz").status, 200) << encoding;
    auto whole = HttpGet(svc.port, "/metrics", {{"Accept-Encoding", encoding}});
    ASSERT_EQ(whole.status, 200) << encoding;
    const std::string body = encoding == "gzip" ? testsupport::Gunzip(whole.body) : whole.body;
    EXPECT_TRUE(Holds(body, "podman_scrape_collector_success{collector=\"podman\"} 1\n")) << encoding;
  }
  EXPECT_TRUE(svc.proc->Running());
}

TEST(ServiceLifecycle, StartsAndStopsInOrderOnEitherStopSignal) {
  struct Case {
    std::string name;
    int sig;
    std::string signalText;
    std::vector<std::string> flags;
    int times;  // a second signal during the stop sequence changes nothing
  };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, "terminated", {}, 1},
      {"SIGINT with a scrape URI", SIGINT, "interrupt", {"--scrape_uri", "http://127.0.0.1:9/"}, 1},
      {"SIGTERM twice", SIGTERM, "terminated", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance svc;
    svc.StartServing(c.flags);
    ASSERT_EQ(HttpGet(svc.port, "/healthz").status, 200);

    // With times at 2 the signals follow each other directly, so the second may arrive while the
    // stop sequence is running; the same status, output and log are expected as for one.
    for (int i = 0; i < c.times; ++i) svc.proc->Signal(c.sig);
    auto status = svc.proc->Wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(*status, 0) << svc.proc->Stderr();
    // The backslash and n before the closing quote are two literal characters: the logger escapes
    // the newline inside the message, and the real line end comes after the quote.
    EXPECT_TRUE(svc.proc->Stderr().starts_with("level=info msg=\"corvath version: 1.0.0\\n\"\n"))
        << "the version line comes first: " << svc.proc->Stderr();
    // An exact comparison: stdout holds these two texts and nothing else, and the second has no
    // line end.
    EXPECT_EQ(svc.proc->Stdout(), "Listening and serving corvath on [http://127.0.0.1:" +
                                      std::to_string(svc.port) + "]\nShutting down server...");

    const std::string log = svc.Log();
    std::vector<std::string> sequence = {"Server is running on 127.0.0.1:" + std::to_string(svc.port)};
    // The override line is expected between the running line and the set-up line, so it has to be
    // added before the loop below.
    if (!c.flags.empty()) sequence.push_back("Using command-line parameters to override configuration parameters");
    // Spelling and double spaces are copied from what the service logs; a change on either side
    // alone breaks the match.
    for (std::string t : {std::string("corvath sucessfully setup. SetUp running."), std::string("Runing  corvath"),
                          "service received signal: " + c.signalText, std::string("Stopping Server"),
                          std::string("Shutting down server..."), std::string("Server gracefully stopped"),
                          std::string("Exit exporter server completed")}) {
      sequence.push_back(t);
    }
    ExpectInOrder(log, sequence);
    if (c.flags.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("Using command-line parameters")));
    }
    EXPECT_THAT(log, Not(HasSubstr("timed out")));
    // The log file and stderr are separate outputs, so a clean stop is checked in both.
    EXPECT_EQ(svc.proc->Stderr().find("level=error"), std::string::npos) << svc.proc->Stderr();
  }
}

TEST(ServiceLifecycle, ListensWhereTheConfigurationSays) {
  Instance svc("", "0.0.0.0");
  svc.StartServing();
  // Waits for the text instead of reading stdout once, since the port can open before the line has
  // been collected.
  EXPECT_TRUE(svc.proc->WaitForStdout("Listening and serving corvath on [http://0.0.0.0:" +
                                      std::to_string(svc.port) + "]\n"));
  EXPECT_EQ(HttpGet(svc.port, "/healthz").status, 200);
}

TEST(ServiceLifecycle, AddressInUseRunsTheStopSequenceAndEndsWithStatusOne) {
  Instance first;
  first.StartServing();
  Instance second;
  // Replaces the config written by the constructor, so that the second service aims at the port
  // the first one holds. Its log path stays its own, which keeps the two logs apart.
  testsupport::WriteFile(second.config, "address: 127.0.0.1\nport: " + std::to_string(first.port) +
                                            "\nlog:\n  log_path: " + second.log + "\n");
  // StartServing would wait for second.port, which no process opens here.
  second.Start();
  auto status = second.proc->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);

  const std::string error = "listen tcp 127.0.0.1:" + std::to_string(first.port) + ": bind: address already in use";
  // The error has to be the last thing on stderr, after whatever the stop sequence printed.
  EXPECT_TRUE(second.proc->Stderr().ends_with(error + "\n")) << second.proc->Stderr();
  // A failed listener still goes through the ordinary stop sequence, and the error is logged twice
  // on the way, by two different steps.
  ExpectInOrder(second.Log(), {"ListenAndServe Error: " + error, "Run error: " + error, "Stopping Server",
                               "Server gracefully stopped", "Exit exporter server completed"});
  // The one that owns the port is untouched.
  EXPECT_EQ(HttpGet(first.port, "/healthz").status, 200);
}

TEST(ServiceLifecycle, MetricsPathThatCannotBeRoutedStopsStartUp) {
  // /healthz is already taken by the health route, so a metrics route there would collide with it.
  Instance svc("metricsPath: /healthz\n");
  svc.Start();
  auto status = svc.proc->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string err = svc.proc->Stderr();
  EXPECT_THAT(err, HasSubstr("invalid metrics path \"/healthz\""));
  EXPECT_TRUE(err.ends_with("\"/favicon.ico\"\n")) << err;
  EXPECT_THAT(svc.proc->Stdout(), Not(HasSubstr("Listening and serving")));
  // The process has already ended, so a short wait is enough to show that nothing listens.
  EXPECT_FALSE(testsupport::WaitForPort(svc.port, 200ms));
}

// A stop while a request is still running gives up after one second and
// still ends with status 0.
void ExpectTimedOutStop(Instance& svc) {
  // The caller must already have a request in progress, or the service stops at once and the lower
  // bound fails. The clock is read before the signal so that the whole stop is measured.
  const auto begin = Clock::now();
  svc.proc->Signal(SIGTERM);
  auto status = svc.proc->Wait(10s);
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << svc.proc->Stderr();
  // The 100 ms below one second allow for timing differences, while a stop that does not wait at
  // all still fails. The upper bound is wide enough for a busy machine.
  EXPECT_GE(took, 900ms) << "the running request was given its second";
  EXPECT_LT(took, 4s) << "the process ended about one second after the signal";
  // The time-out line takes the place of the graceful one, so exactly one of the two may appear in
  // the log.
  ExpectInOrder(svc.Log(), {"Stopping Server", "Server shutdown timed out", "Exit exporter server completed"});
  EXPECT_THAT(svc.Log(), Not(HasSubstr("Server gracefully stopped")));
}

TEST(ServiceLifecycle, StopGivesUpOnAScrapeStillWaitingForTheEngine) {
  Instance svc;
  // Every engine command takes far longer than the stop may wait.
  for (std::string cmd : {"ps", "stats", "inspect", "container", "pod", "images", "image", "network", "volume",
                          "version", "info", "system"}) {
    // Thirty seconds outlasts the one-second stop and also the five seconds the scrape is given to
    // end, so neither can succeed just because the command finished.
    testsupport::WriteFile(svc.engine + "/" + cmd + ".sleep", "30");
  }
  svc.StartServing();
  // HttpGet blocks until the answer is complete, so it needs a thread of its own while this one
  // sends the signal.
  auto scrape = std::async(std::launch::async, [&] { return HttpGet(svc.port, "/metrics"); });
  auto until = Clock::now() + 5s;
  while (!std::filesystem::exists(svc.engine + "/calls.log") && Clock::now() < until) std::this_thread::sleep_for(20ms);
  // The fake engine's call log appearing is the sign that a command has started. Signalling
  // earlier could find no request in progress and give a graceful stop.
  ASSERT_TRUE(std::filesystem::exists(svc.engine + "/calls.log")) << "the scrape did not reach the engine tool";
  ExpectTimedOutStop(svc);
  // The engine command did not outlive the service, so the scrape ended too.
  EXPECT_EQ(scrape.wait_for(5s), std::future_status::ready);
}

TEST(ServiceLifecycle, StopGivesUpOnARequestStillArriving) {
  Instance svc;
  svc.StartServing();
  // Half a request: the connection is busy, not idle, so the stop waits
  // for it until the deadline.
  auto stalled = std::async(std::launch::async, [&] {
    // The blank line that ends the headers is missing, so the request stays incomplete for as long
    // as the client holds the connection.
    return testsupport::RawExchange(svc.port, "GET /healthz HTTP/1.1\r\nHost: t\r\n", 8s);
  });
  // Gives the half request time to reach the service before the stop begins.
  std::this_thread::sleep_for(500ms);
  ExpectTimedOutStop(svc);
}

}  // namespace
}  // namespace corvath
