// containers.statistics: kernel through the running service on a real
// engine, read through its tool and through its REST service: the kernel's
// figures where the engine has none, the engine's own where it has them,
// and no statistics asked of the engine.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

using namespace std::chrono_literals;

const std::string kBusybox = "localhost/corvath-busybox:latest";

// The engine's tool, noting every command line before it runs it.
class LoggingTool {
 public:
  explicit LoggingTool(const std::string& wrapper) : dir_(testsupport::MakeTempDir()) {
    // The wrapper's own lines, but the real binary is the one mounted beside
    // this script while corvath runs.
    const std::string e = std::filesystem::path(wrapper).parent_path().string();
    // The script notes its arguments in calls.log before it hands over, so a command that fails or
    // hangs is on record too. The settings files and state directories come from the wrapper's own
    // directory, so both work on the same engine. exec replaces the shell, so the exit status is
    // the engine's own.
    testsupport::WriteFile(dir_ + "/podman",
                           "#!/bin/sh\nhere=$(dirname \"$0\")\necho \"$@\" >> \"$here/calls.log\"\n"
                           "export CONTAINERS_CONF=" + e + "/containers.conf CONTAINERS_STORAGE_CONF=" + e +
                               "/storage.conf CONTAINERS_REGISTRIES_CONF=" + e + "/registries.conf\n"
                               "real=/usr/bin/podman\nif [ -s \"$here/podman-real\" ]; then real=\"$here/podman-real\"; fi\n"
                               "exec \"$real\" --root " + e + "/root --runroot " + e + "/runroot --tmpdir " + e +
                               "/tmp --network-config-dir " + e + "/cni \"$@\"\n",
                           0755);
    // An empty file fails the script's -s test, so a call made while nothing is mounted here runs
    // /usr/bin/podman; once the file at this path has content, the script runs that instead.
    testsupport::WriteFile(dir_ + "/podman-real", "");
  }
  std::string Path() const { return dir_ + "/podman"; }
  std::string Calls() const {
    return std::filesystem::exists(dir_ + "/calls.log") ? testsupport::ReadFile(dir_ + "/calls.log") : "";
  }

 private:
  std::string dir_;
};

// The REST service logging every request it serves.
class LoggingService {
 public:
  explicit LoggingService(const std::string& wrapper)
      : dir_(testsupport::MakeTempDir()), socket_(dir_ + "/podman.sock") {
    // Debug level is what puts the requests on standard error, where Requests() reads them.
    // --time=0 switches off the service's idle timeout, so it stays up between scrapes.
    proc_ = testsupport::Process::Start(wrapper, {"--log-level=debug", "system", "service", "--time=0",
                                                  "unix://" + socket_});
    // Waits at most 300 times 100 ms, about 30 seconds, and then returns whether or not the socket
    // answers, so a test has to assert Answers() before it goes on.
    for (int i = 0; i < 300 && !Answers(); ++i) std::this_thread::sleep_for(100ms);
  }
  const std::string& Socket() const { return socket_; }
  std::string Requests() const { return proc_->Stderr(); }
  bool Answers() const { return SocketAnswers(socket_); }

 private:
  // The order counts: members are initialized as declared, and socket_ is built from dir_.
  std::string dir_, socket_;
  std::unique_ptr<testsupport::Process> proc_;
};

// A failed inspect is recorded but does not end the function; std::stol then throws if there is no
// number to read. With a good answer it stops at the trailing newline by itself.
pid_t PidOf(const std::string& wrapper, const std::string& name) {
  CommandResult r = RunCommand(wrapper, {"inspect", "--format", "{{.State.Pid}}", name});
  EXPECT_EQ(r.status, 0) << r.err;
  return static_cast<pid_t>(std::stol(r.out));
}

std::string IdOf(const std::string& wrapper, const std::string& name) {
  CommandResult r = RunCommand(wrapper, {"inspect", "--format", "{{.Id}}", name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// interface -> received and sent bytes, from /proc/<pid>/net/dev, lo left out.
std::map<std::string, std::pair<double, double>> NetDev(pid_t pid) {
  std::map<std::string, std::pair<double, double>> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream values(line.substr(colon + 1));
    // Sixteen columns: eight for receiving, then eight for sending, each group starting with
    // bytes. That is why the pair below is v[0] and v[8].
    double v[16] = {};
    for (double& x : v) values >> x;
    if (name != "lo") out[name] = {v[0], v[8]};
  }
  return out;
}

// The sample of family for the container id (and, when given, interface).
std::optional<double> ValueOf(const Exposition& e, const std::string& family, const std::string& id,
                              const std::string& interface = "") {
  // The first match wins. With no interface given that label is not looked at, so for a
  // per-interface family the caller must name one. An absent sample gives nullopt, which the tests
  // can tell from a real zero.
  for (const Sample* s : e.Family(family)) {
    if (s->labels.count("id") == 0 || s->labels.at("id") != id) continue;
    if (!interface.empty() && (s->labels.count("interface") == 0 || s->labels.at("interface") != interface)) continue;
    return s->value;
  }
  return std::nullopt;
}

using KernelScrape = OwnEngineTest;

TEST_F(KernelScrape, ThrottlingOomKillsTrafficAndIdleFiguresThroughToolAndSocket) {
  const std::string w = Engine().Wrapper();
  Engine().RunDetached({"--name", "busy", "--cpus", "0.2", kBusybox, "sh", "-c", "while :; do :; done"});
  // --memory-swap counts memory and swap together, so setting it equal to -m leaves no swap. The
  // 64 MiB written to /dev/shm, which is memory, cannot fit into 32 MiB, and the kernel kills. The
  // semicolon before sleep lets the shell go on after dd dies, so the container is still there to
  // be read.
  Engine().RunDetached({"--name", "filler", "-m", "32m", "--memory-swap", "32m", kBusybox, "sh", "-c",
                        "dd if=/dev/zero of=/dev/shm/fill bs=1M count=64; sleep 100000"});
  Engine().RunDetached({"--name", "server", kBusybox, "httpd", "-f", "-p", "8080", "-h", "/"});
  CommandResult ip = RunCommand(w, {"inspect", "--format", "{{.NetworkSettings.IPAddress}}", "server"});
  ASSERT_EQ(ip.status, 0) << ip.err;
  // The server's document root is /, so the client fetches the server's own busybox binary. The
  // sleep afterwards keeps the client's network namespace, and with it the counters, in existence
  // for the comparisons below.
  Engine().RunDetached({"--name", "client", kBusybox, "sh", "-c",
                        "busybox wget -q -O /dev/null http://" + ip.out.substr(0, ip.out.find('\n')) +
                            ":8080/bin/busybox; sleep 100000"});
  Engine().RunDetached({"--name", "idle", kBusybox, "sleep", "100000"});
  const std::string busy = IdOf(w, "busy"), filler = IdOf(w, "filler"), client = IdOf(w, "client"),
                    idle = IdOf(w, "idle");
  const pid_t clientPid = PidOf(w, "client");
  std::this_thread::sleep_for(2s);  // the download and the OOM kill have happened

  LoggingTool tool(w);
  LoggingService service(w);
  ASSERT_TRUE(service.Answers());
  // Each config that is not empty ends in a newline, because the containers section is appended to
  // it; socket and watch sit under one engine key.
  struct Source {
    const char* name;
    std::string config;
  } sources[] = {
      {"tool", ""},
      {"tool, watched", "engine:\n  watch: true\n"},
      {"socket", "engine:\n  socket: unix://" + service.Socket() + "\n"},
      {"socket, watched", "engine:\n  socket: unix://" + service.Socket() + "\n  watch: true\n"},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    Corvath kernel(tool.Path(), "debug", source.config + "containers:\n  statistics: kernel\n");
    Corvath engineMode(tool.Path(), "info", source.config);

    // The order of steps carries the checks. The plain reads of net/dev stand around the first
    // kernel scrape, so its byte counts must lie between them; the engine scrape stands between
    // the two kernel scrapes, so its CPU figure must lie between theirs.
    const auto netBefore = NetDev(clientPid);
    auto first = kernel.Scrape();
    ASSERT_EQ(first.status, 200) << kernel.Diagnostics();
    const Exposition a = ParseExposition(first.body);
    const Sample* ok = a.Find("podman_scrape_collector_success", "collector", "podman");
    ASSERT_TRUE(ok && ok->value == 1) << kernel.Diagnostics();
    const auto netAfter = NetDev(clientPid);
    auto engineScrape = engineMode.Scrape();
    ASSERT_EQ(engineScrape.status, 200) << engineMode.Diagnostics();
    const Exposition engineSays = ParseExposition(engineScrape.body);
    std::this_thread::sleep_for(1500ms);
    auto second = kernel.Scrape();
    ASSERT_EQ(second.status, 200) << kernel.Diagnostics();
    const Exposition b = ParseExposition(second.body);

    // Held to a fifth of a core: throttled in more and more periods.
    auto throttledA = ValueOf(a, "podman_container_cpu_throttled_periods_total", busy);
    auto throttledB = ValueOf(b, "podman_container_cpu_throttled_periods_total", busy);
    ASSERT_TRUE(throttledA && throttledB) << kernel.Diagnostics();
    EXPECT_GT(*throttledB, *throttledA);

    auto kills = ValueOf(b, "podman_container_oom_events_total", filler);
    ASSERT_TRUE(kills);
    EXPECT_GE(*kills, 1);

    // Every interface of the client as its own net/dev counts it.
    ASSERT_FALSE(netBefore.empty());
    // Adds up the client's interfaces as the first scrape showed them. The total must equal this
    // sum exactly, since both come from one scrape, and as NetDev drops lo the total must leave it
    // out too.
    double received = 0;
    for (const auto& [name, counts] : netBefore) {
      auto rx = ValueOf(a, "podman_container_network_receive_bytes_total", client, name);
      auto tx = ValueOf(a, "podman_container_network_transmit_bytes_total", client, name);
      ASSERT_TRUE(rx && tx) << name;
      EXPECT_GE(*rx, counts.first) << name;
      EXPECT_LE(*rx, netAfter.at(name).first) << name;
      EXPECT_GE(*tx, counts.second) << name;
      EXPECT_LE(*tx, netAfter.at(name).second) << name;
      received += *rx;
    }
    EXPECT_EQ(ValueOf(a, "podman_container_net_input_total", client), received) << "input is what it received";

    // An idle container: what engine mode shows (the tool prints four
    // digits), its CPU between the two kernel readings.
    for (const char* family : {"podman_container_pids", "podman_container_block_input_total",
                               "podman_container_block_output_total", "podman_container_mem_usage_bytes"}) {
      auto got = ValueOf(a, family, idle);
      auto want = ValueOf(engineSays, family, idle);
      ASSERT_TRUE(got && want) << family;
      // The fixed 1000 keeps the check usable for small sizes: for 258000 bytes the slack is 258 +
      // 1000 = 1258, for 0 bytes it is 1000.
      EXPECT_NEAR(*got, *want, *want * 0.001 + 1000) << family;
    }
    auto cpuA = ValueOf(a, "podman_container_cpu_seconds_total", idle);
    auto cpuB = ValueOf(b, "podman_container_cpu_seconds_total", idle);
    auto cpuEngine = ValueOf(engineSays, "podman_container_cpu_seconds_total", idle);
    ASSERT_TRUE(cpuA && cpuB && cpuEngine);
    // CPU time does not fall, so the engine's figure belongs between the two readings; the
    // millisecond either way absorbs rounding.
    EXPECT_GE(*cpuEngine, *cpuA - 0.001);
    EXPECT_LE(*cpuEngine, *cpuB + 0.001);
    EXPECT_TRUE(ValueOf(a, "podman_container_memory_working_set_bytes", idle));
  }

  // Engine mode asked for statistics; kernel mode never did.
  std::istringstream calls(tool.Calls());
  // rfind with position 0 is a prefix test: a line counts when stats is its first word, not when
  // it comes later. Both corvaths share this log, so the count proves that such calls get logged;
  // that kernel mode makes none is checked by the next test, which runs it alone.
  int stats = 0;
  for (std::string line; std::getline(calls, line);) stats += line.rfind("stats", 0) == 0 ? 1 : 0;
  EXPECT_GT(stats, 0) << "engine mode reads the engine's statistics";
  RunCommand(w, {"rm", "-f", "-t", "0", "busy", "filler", "server", "client", "idle"});
}

// Kernel mode alone on the tool and on the service: not one statistics
// command or request.
TEST_F(KernelScrape, TheEngineIsNeverAskedForStatistics) {
  const std::string w = Engine().Wrapper();
  Engine().RunDetached({"--name", "quiet", kBusybox, "sleep", "100000"});
  LoggingTool tool(w);
  LoggingService service(w);
  ASSERT_TRUE(service.Answers());
  for (const std::string& config :
       {std::string("engine:\n  mode: fast\n"), std::string("engine:\n  watch: true\n"),
        "engine:\n  socket: unix://" + service.Socket() + "\n",
        "engine:\n  socket: unix://" + service.Socket() + "\n  watch: true\n"}) {
    SCOPED_TRACE(config);
    Corvath kernel(tool.Path(), "info", config + "containers:\n  statistics: kernel\n");
    for (int i = 0; i < 2; ++i) {
      auto r = kernel.Scrape();
      ASSERT_EQ(r.status, 200) << kernel.Diagnostics();
      const Sample* ok = ParseExposition(r.body).Find("podman_scrape_collector_success", "collector", "podman");
      ASSERT_TRUE(ok && ok->value == 1) << kernel.Diagnostics();
      // The brace makes this match a sample and not a HELP or TYPE line, so the kernel's figures
      // were really delivered while the logs are expected to stay free of statistics calls.
      EXPECT_NE(r.body.find("podman_container_memory_working_set_bytes{"), std::string::npos);
    }
  }
  EXPECT_EQ(tool.Calls().find("stats"), std::string::npos) << tool.Calls();
  // Without this the next check could pass just because the log was empty.
  EXPECT_NE(service.Requests().find("/containers/json"), std::string::npos) << "the service logs its requests";
  EXPECT_EQ(service.Requests().find("/stats"), std::string::npos);
  RunCommand(w, {"rm", "-f", "-t", "0", "quiet"});
}

}  // namespace
}  // namespace corvath::realtest
