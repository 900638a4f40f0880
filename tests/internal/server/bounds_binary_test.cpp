// The built service under load and abuse: the open-files limit, the
// connection cap, refused chunked floods, the request time-out, the bound on
// scrapes doing engine work at once, and scrapes whose clients have left.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpGet;
using testsupport::Process;
using ::testing::HasSubstr;

// Every engine command the collectors may run.
const std::vector<std::string> kEngineCommands = {"ps",    "stats",   "inspect", "container", "pod", "images",
                                                  "image", "network", "volume",  "version",   "info", "system"};

// Members initialise in the order they are declared, so dir has to stay first: config, log and
// engine are built from it, and the constructor body then writes the config file from all of them.
// A test adds what it needs in extraConfig, may slow the engine, calls Start, and then watches the
// service only from outside: its log, the engine's call log and /proc.
struct Service {
  std::string dir = testsupport::MakeTempDir();
  std::string config = dir + "/corvath.yaml";
  std::string log = dir + "/exporter.log";
  std::string engine = dir + "/engine";
  int port = testsupport::FreePort();
  std::unique_ptr<Process> proc;

  // extraConfig goes after the fixed settings as further top-level YAML, so every line in it has
  // to end with its own newline, as in "max_concurrent_scrapes: 2\n".
  explicit Service(const std::string& extraConfig = "") {
    testsupport::EnsureFixedConfig();
    std::filesystem::create_directories(engine);
    testsupport::WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(port) +
                                       "\nlog:\n  level: debug\n  log_path: " + log +
                                       "\npodman_path: " CORVATH_FAKE_PODMAN "\n" + extraConfig);
  }
  ~Service() {
    // Left to member destruction, proc would be released only after this body, when the directory
    // holding its config, log and engine files is already gone.
    proc.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the test program from inside a destructor.
    std::filesystem::remove_all(dir, ec);
  }

  // Every engine command sleeps this long before it answers.
  void SlowEngine(const std::string& seconds) const {
    // Each command gets a file of its own, such as engine/ps.sleep, holding the delay as text;
    // fractions like "0.3" are therefore possible.
    for (const auto& cmd : kEngineCommands) testsupport::WriteFile(engine + "/" + cmd + ".sleep", seconds);
  }
  // nofile: "SOFT:HARD" for the service's open-files limit, or empty.
  void Start(const std::string& nofile = "") {
    std::vector<std::string> args = {"-c", config};
    std::string program = CORVATH_BINARY;
    if (!nofile.empty()) {
      // With "256:4096" the command becomes: prlimit --nofile=256:4096 CORVATH_BINARY -c config.
      // prlimit sets the limit and then executes the program in its own place, so proc->Pid() is
      // still the service's pid, which the /proc readers below rely on.
      args.insert(args.begin(), {"--nofile=" + nofile, CORVATH_BINARY});
      program = "/usr/bin/prlimit";
    }
    proc = Process::Start(program, args, {"FAKE_PODMAN_DIR=" + engine});
    ASSERT_TRUE(testsupport::WaitForPort(port)) << proc->Stderr();
  }
  // A log file that does not exist yet reads as empty text, so a test can poll for a line from the
  // moment the service starts.
  std::string Log() const { return std::filesystem::exists(log) ? testsupport::ReadFile(log) : std::string(); }
  // The count is the number of lines in calls.log; before the first command there is no such file,
  // which counts as zero.
  std::size_t EngineCalls() const {
    const std::string path = engine + "/calls.log";
    if (!std::filesystem::exists(path)) return 0;
    std::istringstream in(testsupport::ReadFile(path));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Engine commands running right now: the service's child processes.
  int RunningChildren() const {
    // Reads /proc/<pid>/stat of each entry and counts those whose parent is the service. Entries
    // without a readable stat line, including processes that ended during the scan, are skipped.
    // The result is -1 when /proc cannot be opened; since the caller keeps a maximum that starts
    // at 0, that value never shows.
    int n = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = ::readdir(proc)) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // Two characters on from the last ')' is the state letter: "4711 (my cmd) S 4700 ..." leaves
      // "S 4700 ...", so state is 'S' and ppid is 4700.
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      // The local DIR* hides the member of the same name, hence this->proc. A zombie has already
      // ended and only waits to be reaped, so it does not count as running. Only direct children
      // match, not processes those children start.
      if (rest >> state >> ppid && ppid == this->proc->Pid() && state != 'Z') ++n;
    }
    ::closedir(proc);
    return n;
  }
  // /proc/<pid>/fd has one entry for each descriptor the service holds, so counting entries gives
  // its current use.
  std::size_t OpenDescriptors() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(proc->Pid()) + "/fd")) {
      ++n;
    }
    return n;
  }
  std::string Limits() const { return testsupport::ReadFile("/proc/" + std::to_string(proc->Pid()) + "/limits"); }
};

// Processes still alive that were started with FAKE_PODMAN_DIR=dir, whoever
// their parent is now.
int LiveEngineCommands(const std::string& dir) {
  // Children inherit the environment, so this finds commands even after the service has ended and
  // they have a new parent. The service carries the same variable itself, so a result of zero can
  // be expected only once it has exited.
  const std::string mark = "FAKE_PODMAN_DIR=" + dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream environ(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    std::size_t at = 0;
    while ((at = env.find(mark, at)) != std::string::npos) {
      const std::size_t end = at + mark.size();
      // Entries in environ are separated by NUL bytes, and the match must fill one entry exactly.
      // For /tmp/a/engine, an entry ending in /tmp/a/engine2 or a variable whose name merely ends
      // in FAKE_PODMAN_DIR does not count.
      if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0')) {
        n += !zombie;
        // One matching entry is enough, so a process is counted at most once.
        break;
      }
      at = end;
    }
  }
  return n;
}

// Connected sockets that close themselves.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(ServiceBounds, RaisesTheSoftOpenFilesLimitToTheHardLimit) {
  Service svc;
  svc.Start("256:4096");
  // The row shows the soft limit first and the hard limit second. It is read as soon as the port
  // accepts, so the raise has to happen before the service starts listening.
  EXPECT_THAT(svc.Limits(), ::testing::ContainsRegex("Max open files +4096 +4096 "));
  auto until = Clock::now() + 10s;
  // The log is polled because the line may reach the file a little after the port opens.
  while (svc.Log().find("Open files limit") == std::string::npos && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(svc.Log(), HasSubstr("Open files limit: soft 256 raised to the hard limit 4096"));
}

TEST(ServiceBounds, IdleConnectionsCannotTakeTheDescriptorsScrapesAndHealthNeed) {
  Service svc;
  svc.Start("256:256");  // cannot be raised: the cap must keep room
  // Declared after svc, so these sockets stay open through all the checks and are closed before
  // the service is released.
  Sockets crowd;
  // 400 attempts exceed the limit of 256 descriptors, so the service would run out if it kept
  // every connection. Attempts that fail are simply left out.
  for (int i = 0; i < 400; ++i) {
    int fd = testsupport::ConnectLoopback(svc.port);
    if (fd >= 0) crowd.fds.push_back(fd);
  }
  // Half of them start a request and never finish it.
  for (std::size_t i = 0; i < crowd.fds.size(); i += 2) {
    (void)::send(crowd.fds[i], "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(500ms);

  // Strictly below the limit: at least one descriptor is still spare while the crowd is connected.
  EXPECT_LT(svc.OpenDescriptors(), 256u);
  auto health = HttpGet(svc.port, "/healthz");
  EXPECT_EQ(health.status, 200);
  auto scrape = HttpGet(svc.port, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_THAT(svc.Log(), ::testing::Not(HasSubstr("Too many open files")));
  EXPECT_GE(svc.EngineCalls(), 1u) << "the scrape could start its engine command";
}

// Sends an endless chunked body piece by piece until the service answers.
std::string FloodUntilAnswered(int port, const std::string& head, const std::string& piece) {
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return {};
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The 64 MiB bound ends the loop even if the service keeps reading without objecting; with
  // pieces of 4096 bytes that is 16384 rounds.
  for (std::size_t sent = 0; sent < 64 * 1024 * 1024; sent += piece.size()) {
    pollfd p{fd, POLLIN, 0};
    // A zero time-out only looks: data or a close waiting on the socket stops the flood before the
    // next piece.
    if (::poll(&p, 1, 0) > 0) break;
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
  }
  std::string got;
  char buf[4096];
  // Collects the answer until the service closes, an error occurs or five seconds pass in silence,
  // so a connection left open cannot hang the test.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(ServiceBounds, RefusesChunkedFloodsOnEveryRoute) {
  Service svc;
  svc.Start();
  for (std::string path : {"/metrics", "/healthz"}) {
    SCOPED_TRACE(path);
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each start puts the parser in a place where the piece can repeat without end: 'f' is a valid
    // hex digit, so the size line just grows; "1;ext=" opens an extension that never reaches its
    // line end; "0\r\n" is the last chunk, after which trailer fields follow one another.
    for (const auto& [start, piece] : std::vector<std::pair<std::string, std::string>>{
             {"", std::string(4096, 'f')},                              // chunk-size line
             {"1;ext=", std::string(4096, 'x')},                        // extension
             {"0\r\n", "X-Trailer: " + std::string(4000, 't') + "\r\n"},  // trailer
         }) {
      std::string answer = FloodUntilAnswered(svc.port, head + start, piece);
      EXPECT_THAT(answer, ::testing::ContainsRegex("^HTTP/1.1 (431|400) ")) << answer.substr(0, 60);
    }
  }
  // After six floods, three on each route, the service must still answer an ordinary request.
  EXPECT_EQ(HttpGet(svc.port, "/healthz").status, 200);
}

TEST(ServiceBounds, ClosesAConnectionWhoseRequestDoesNotArriveInTime) {
  Service svc;
  svc.Start();
  int fd = testsupport::ConnectLoopback(svc.port);
  ASSERT_GE(fd, 0);
  (void)::send(fd, "GET /healthz HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  // Well beyond the request time-out of ten seconds.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the connection is still open";
  char buf[64];
  // poll also reports a closed connection as readable; recv returning 0 then tells a plain close
  // from an answer, which would give a positive count.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "closed without an answer";
  ::close(fd);
}

TEST(ServiceBounds, ACrowdOfScrapesRunsNoMoreEngineCommandsThanTheCapWhileHealthAnswers) {
  Service svc("max_concurrent_scrapes: 2\n");
  svc.SlowEngine("0.3");
  svc.Start();

  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  auto watcher = std::async(std::launch::async, [&] {
    while (!done.load()) {
      // Only this thread writes most, so a separate load and store lose nothing. Commands sleep
      // 0.3 seconds and samples come every 10 ms, so each command is there for many samples.
      most.store(std::max(most.load(), svc.RunningChildren()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::future<testsupport::HttpResponse>> scrapes;
  for (int i = 0; i < 12; ++i) scrapes.push_back(std::async(std::launch::async, [&] { return HttpGet(svc.port, "/metrics"); }));

  // Health answers while the scrapes queue up.
  int healthy = 0;
  for (int i = 0; i < 5; ++i) {
    healthy += HttpGet(svc.port, "/healthz").status == 200;
    healthy += HttpGet(svc.port, "/").status == 200;
  }
  int waiting = 0;
  // wait_for(0s) only asks for the state and leaves the result in place. It must run before the
  // get() loop, which waits for every scrape and would leave none unfinished.
  for (auto& s : scrapes) waiting += s.wait_for(0s) != std::future_status::ready;
  for (auto& s : scrapes) EXPECT_EQ(s.get().status, 200);
  // The watcher loops until done is set, so waiting for it first would never return.
  done = true;
  watcher.wait();

  EXPECT_EQ(healthy, 10);
  EXPECT_GT(waiting, 0) << "the scrapes were still running while health answered";
  // At least one command must have been seen, or the upper bound would hold for a watcher that saw
  // nothing. The upper bound equals the scrape cap, so it also needs each scrape to run one
  // command at a time.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 2);
}

TEST(ServiceBounds, AWaitingScrapeWhoseClientLeftNeverStarts) {
  Service svc("max_concurrent_scrapes: 1\n");
  svc.SlowEngine("1");
  svc.Start();

  auto held = std::async(std::launch::async, [&] { return HttpGet(svc.port, "/metrics"); });
  auto until = Clock::now() + 10s;
  while (svc.EngineCalls() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // One call means the held scrape is inside its first command, which sleeps a second, and has the
  // only slot.
  ASSERT_EQ(svc.EngineCalls(), 1u);

  // Three more scrapes queue behind it; their clients give up.
  for (int i = 0; i < 3; ++i) {
    int fd = testsupport::ConnectLoopback(svc.port);
    ASSERT_GE(fd, 0);
    (void)::send(fd, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 34, MSG_NOSIGNAL);
    // Leaves time for the request to arrive before the client goes. Three such clients take about
    // 0.3 seconds, well within the first command's sleep.
    std::this_thread::sleep_for(100ms);
    ::close(fd);
  }
  ASSERT_EQ(held.get().status, 200);
  // The held scrape may run several commands, so the baseline is taken only after it has finished.
  const std::size_t afterHeld = svc.EngineCalls();
  std::this_thread::sleep_for(2s);  // a wrongly started scrape would call the engine by now
  EXPECT_EQ(svc.EngineCalls(), afterHeld);

  // The service still scrapes.
  EXPECT_EQ(HttpGet(svc.port, "/metrics").status, 200);
  // New calls show that the slot came free again and was not kept by the clients that left.
  EXPECT_GT(svc.EngineCalls(), afterHeld);
}

// Scrapes wait for a slot while others are in the engine when the stop
// comes: the running commands are killed, and the waiting scrapes must not
// start theirs once the stop has begun. Repeated, since it is a race.
TEST(ServiceBounds, AStopLeavesNoEngineCommandBehind) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Service svc("max_concurrent_scrapes: 2\n");
    // Five seconds is much longer than the pause after the exit, so a command that survived the
    // stop would still be asleep when it is looked for.
    svc.SlowEngine("5");
    svc.Start();
    std::vector<std::future<testsupport::HttpResponse>> scrapes;
    for (int i = 0; i < 6; ++i) {
      scrapes.push_back(std::async(std::launch::async, [&] { return HttpGet(svc.port, "/metrics"); }));
    }
    auto until = Clock::now() + 10s;
    while (svc.EngineCalls() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(svc.EngineCalls(), 2u) << "two scrapes in the engine, four waiting";

    svc.proc->Signal(SIGTERM);
    ASSERT_EQ(svc.proc->Wait(), std::optional<int>(0)) << svc.proc->Stderr();
    // Counted before the pause, so that a command begun after the exit shows as a difference even
    // if it ends quickly.
    const std::size_t callsAtExit = svc.EngineCalls();
    std::this_thread::sleep_for(300ms);  // a command started late would be running by now
    EXPECT_EQ(LiveEngineCommands(svc.engine), 0);
    EXPECT_EQ(svc.EngineCalls(), callsAtExit);
    // Only wait, not get with a check: what a client receives from a service that stops under it
    // is not part of this test.
    for (auto& s : scrapes) s.wait();
  }
}

TEST(ServiceBounds, MaxConcurrentScrapesBelowOneStopsStartUp) {
  for (std::string value : {"0", "-3"}) {
    SCOPED_TRACE(value);
    Service svc("max_concurrent_scrapes: " + value + "\n");
    // Started directly, since Service::Start asserts that the port opens, which must not happen
    // here.
    svc.proc = Process::Start(CORVATH_BINARY, {"-c", svc.config}, {"FAKE_PODMAN_DIR=" + svc.engine});
    auto status = svc.proc->Wait(10s);
    // An empty status means the process was still running after ten seconds.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(svc.proc->Stderr(), HasSubstr("invalid max_concurrent_scrapes " + value + ": it must be at least 1\n"));
  }
}

}  // namespace
}  // namespace corvath
