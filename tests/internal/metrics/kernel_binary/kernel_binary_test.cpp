// containers.statistics: kernel through the running service: the fake engine
// lists and inspects the containers, and real processes moved into cgroups
// of their own stand in for them, so that the kernel's files are read as on
// a host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/process.h"
#include "support/service_fixture.h"

namespace corvath::testsupport {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Checks, against the built service, where the container statistics on /metrics come from. SetUp
// puts a real sleep process into a cgroup of its own and writes engine answers for three
// containers: one alive, one still called running though its process has ended, and one stopped.
// Scrape launches the service and returns its metrics text, which Sample picks apart for
// comparison with what /proc says of the same process. The process has to be released before its
// cgroup, which fixes the order in TearDown. Other tests expect start-up itself to fail with a
// given message.
const std::string kLive = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kGone = "2222222222222222222222222222222222222222222222222222222222222222";
const std::string kStopped = "3333333333333333333333333333333333333333333333333333333333333333";

// The unified hierarchy and the v1 ones of the controllers statistics come
// from, by mount point.
std::vector<std::string> CgroupMounts() {
  // A v1 hierarchy names its controllers among its super options, so one mounted with
  // "rw,cpu,cpuacct" matches twice but is still added once.
  const std::set<std::string> controllers = {"cpu", "cpuacct", "memory", "pids", "blkio"};
  std::vector<std::string> points;
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // The number of optional fields before the "-" varies, so the file system type and the super
    // options are counted from the dash, while root and mount point have fixed places at 3 and 4.
    // From "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" comes "/sys/fs/cgroup".
    auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || dash + 1 == f.end() || f.size() < 5) continue;
    // A root other than "/" means that only a subtree is mounted there, and a directory made under
    // it would not be at the path that Path() gives.
    if (dash + 3 >= f.end() || f[3] != "/") continue;
    bool wanted = dash[1] == "cgroup2";
    std::istringstream options(dash[3]);
    for (std::string o; std::getline(options, o, ',');) wanted = wanted || (dash[1] == "cgroup" && controllers.contains(o));
    if (wanted) points.push_back(f[4]);
  }
  return points;
}

// A cgroup named name in every hierarchy, holding one process; removed
// with it.
class OwnCgroup {
 public:
  explicit OwnCgroup(std::string name) : name_(std::move(name)) {}
  ~OwnCgroup() {
    for (const std::string& dir : made_) {
      // Emptied first: a cgroup with a member cannot be removed.
      std::ofstream(std::filesystem::path(dir).parent_path() / "cgroup.procs") << getpid() << "\n";
      ::rmdir(dir.c_str());
    }
  }
  // Moves pid into the cgroup; false when this host does not let us.
  bool Take(pid_t pid) {
    const auto points = CgroupMounts();
    if (points.empty()) return false;
    for (const std::string& point : points) {
      const std::string dir = point + "/" + name_;
      // An existing directory counts as a failure too, so the destructor only ever removes what
      // this object made.
      if (::mkdir(dir.c_str(), 0755) != 0) return false;
      // Noted before the process is moved, so that the directory is still removed when the write
      // below is refused.
      made_.push_back(dir);
      std::ofstream procs(dir + "/cgroup.procs");
      procs << pid << "\n";
      // The stream buffers the PID; only the flush hands it to the kernel, whose refusal then
      // shows in the stream's state.
      procs.flush();
      if (!procs) return false;
    }
    return true;
  }
  // Relative to the mount point, as the engine's CgroupPath is written here, and the same in every
  // hierarchy.
  std::string Path() const { return "/" + name_; }

 private:
  std::string name_;
  std::vector<std::string> made_;
};

// The value of the sample of family whose labels include every one of
// labels; none when there is no such sample.
std::optional<double> Sample(const std::string& body, const std::string& family,
                             const std::vector<std::string>& labels) {
  for (const std::string& line : Lines(body)) {
    // The brace keeps a family from matching a longer name that begins with it, and the "#" lines
    // never match. A sample without labels is not found either.
    if (line.rfind(family + "{", 0) != 0) continue;
    // Label values may hold spaces, so the value is what follows the last one:
    // `podman_container_pids{id="1"} 1` splits into the labelled head and 1. This relies on
    // samples that carry no timestamp.
    const std::string head = line.substr(0, line.rfind(' '));
    if (std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return head.find(l) != std::string::npos; })) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return std::nullopt;
}

// With both quotes in the text, an id that merely begins with this one does not match.
std::string IdLabel(const std::string& id) { return "id=\"" + id + "\""; }

// The interfaces of /proc/<pid>/net/dev but lo, with their received bytes.
std::map<std::string, double> ReceivedBytes(pid_t pid) {
  std::map<std::string, double> out;
  std::istringstream in(ReadFile(fmt::format("/proc/{}/net/dev", pid)));
  std::string line;
  // The first two lines are column headings.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Names are padded on the left: "  eth0: 1500 10" gives "eth0" and 1500, the first column
    // after the colon being the bytes received.
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream values(line.substr(colon + 1));
    double bytes = 0;
    values >> bytes;
    if (name != "lo") out[name] = bytes;
  }
  return out;
}

double HostMemoryBytes() {
  // MemTotal is the first line and is given in kB of 1024 bytes: "MemTotal: 16384 kB" gives 16384
  // * 1024 = 16777216. The unit is left unread.
  std::istringstream in(ReadFile("/proc/meminfo"));
  std::string key;
  double kib = 0;
  in >> key >> kib;
  return kib * 1024;
}

std::string Listing(const std::string& state, const std::string& id, const std::string& name) {
  // Doubled braces are fmt's escape for a single one. The arguments go in without JSON escaping,
  // so they must hold no quotes or backslashes.
  return fmt::format(R"({{"Id": "{}", "Names": ["{}"], "Image": "busybox", "State": "{}", "Created": 1700000000,
    "StartedAt": 1700000100, "ExitedAt": -62135596800, "ExitCode": 0}})",
                     id, name, state);
}

std::string Inspection(const std::string& id, const std::string& status, pid_t pid, const std::string& cgroup) {
  // An array even for one container, with the PID as a bare number; the stopped container passes 0
  // and an empty path.
  return fmt::format(R"([{{"Id": "{}", "State": {{"Status": "{}", "Pid": {}, "CgroupPath": "{}"}}}}])", id, status,
                     pid, cgroup);
}

class KernelStatisticsBinaryTest : public FakeEngineServiceTest {
 protected:
  void SetUp() override {
    FakeEngineServiceTest::SetUp();
    // Started first because its PID goes into the cgroup's name, which keeps runs side by side
    // from meeting in one directory.
    live_ = Process::Start("/bin/sleep", {"600"}, {});
    cgroup_.emplace(fmt::format("corvath-kernel-test-{}-{}", live_->Pid(), kLive));
    // Every test of this fixture is skipped then, also those that read no cgroup. TearDown still
    // runs and removes the directories made so far.
    if (!cgroup_->Take(live_->Pid())) GTEST_SKIP() << "cannot make a cgroup on this host";
    // A process that has ended and been reaped: its PID names nothing.
    const pid_t ended = ::fork();
    // _exit leaves out the exit handlers and the stream buffers that the child has copied from the
    // test.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);

    // Each file is named after the engine command it answers, with underscores for the spaces.
    const std::string dir = engineDir_ + "/";
    WriteFile(dir + "ps_-a_--format_json.out",
              "[" + Listing("running", kLive, "live") + "," + Listing("running", kGone, "gone") + "," +
                  Listing("exited", kStopped, "stopped") + "]\n");
    WriteFile(dir + "inspect_" + kLive + ".out", Inspection(kLive, "running", live_->Pid(), cgroup_->Path()));
    // Listed and inspected as running, but neither the PID nor the cgroup exists: this is a
    // container that ends between the listing and the reading.
    WriteFile(dir + "inspect_" + kGone + ".out", Inspection(kGone, "running", ended, cgroup_->Path() + "-gone"));
    WriteFile(dir + "inspect_" + kStopped + ".out", Inspection(kStopped, "exited", 0, ""));
    // What engine mode reads; kernel mode must never ask for it.
    WriteFile(dir + "stats_--no-stream_--format_json.out", "[]\n");
    for (const char* kind : {"pod", "image", "network", "volume"}) {
      WriteFile(dir + fmt::format("{}_ls_--format_json.out", kind), "[]\n");
    }
    WriteFile(dir + "images_--format_json.out", "[]\n");
    WriteFile(dir + "pod_ps_--format_json.out", "[]\n");
  }

  void TearDown() override {
    // Left to the destructors the members would go in reverse order, the cgroup first, and rmdir
    // fails while a process is still in it.
    live_.reset();
    cgroup_.reset();
    FakeEngineServiceTest::TearDown();
  }

  std::string Scrape(const std::string& extra) {
    // The text in extra is appended as top-level YAML, so it has to start in the first column and
    // must not bring a second collectors key.
    Launch(CORVATH_FAKE_PODMAN, "collectors: {pod: false, image: false, network: false, volume: false, system: false}\n" + extra,
           "debug");
    // ASSERT macros need a function returning void; a failure here is only recorded, and the
    // caller's checks still run on whatever body came back.
    EXPECT_TRUE(WaitForPort(port_)) << service_->Stderr();
    auto response = HttpGet(port_, "/metrics");
    EXPECT_EQ(response.status, 200) << response.body;
    return response.body;
  }

  std::unique_ptr<Process> live_;
  std::optional<OwnCgroup> cgroup_;
};

const char* const kModes[] = {"", "engine:\n  mode: fast\n"};

TEST_F(KernelStatisticsBinaryTest, TheKernelGivesTheStatisticsAndTheEngineIsNeverAskedForThem) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    // Clears the calls of the mode before, so that each round is judged by its own. Removing a
    // file that is not there is no error.
    std::filesystem::remove(engineDir_ + "/calls.log");
    // Received bytes only grow while an interface lives, so the scraped value must lie between
    // this reading and the one taken after the scrape.
    const auto before = ReceivedBytes(live_->Pid());
    const std::string body = Scrape(std::string(mode) + "containers:\n  statistics: kernel\n");
    const auto after = ReceivedBytes(live_->Pid());
    for (const std::string& call : Calls()) EXPECT_THAT(call, Not(HasSubstr("stats"))) << call;
    const std::vector<std::string> live = {IdLabel(kLive)};

    // The process alone is in its cgroup, with no memory limit.
    EXPECT_EQ(Sample(body, "podman_container_pids", live), 1);
    // With no limit set, the host's whole memory is expected. An empty optional equals no number,
    // so this comparison also fails when the sample is missing.
    EXPECT_EQ(Sample(body, "podman_container_mem_limit_bytes", live), HostMemoryBytes());
    const auto usage = Sample(body, "podman_container_mem_usage_bytes", live);
    const auto workingSet = Sample(body, "podman_container_memory_working_set_bytes", live);
    ASSERT_TRUE(usage && workingSet);
    EXPECT_LE(*workingSet, *usage);
    // An optional is true whenever it holds a value, 0 included: only presence is checked, as a
    // sleeping process may have used hardly any time.
    EXPECT_TRUE(Sample(body, "podman_container_cpu_seconds_total", live));
    // Not every kernel offers pressure figures; without this file the family is not asked for.
    if (std::filesystem::exists("/proc/pressure/cpu")) {
      EXPECT_TRUE(Sample(body, "podman_container_pressure_cpu_waiting_seconds_total", live));
    }
    // Every interface of its network namespace but lo, within the two
    // readings (the host's namespace: other work adds and removes some).
    for (const auto& [name, bytes] : before) {
      if (!after.contains(name)) continue;
      auto got = Sample(body, "podman_container_network_receive_bytes_total", {IdLabel(kLive), "interface=\"" + name + "\""});
      ASSERT_TRUE(got) << name;
      EXPECT_GE(*got, bytes) << name;
      EXPECT_LE(*got, after.at(name)) << name;
    }
    EXPECT_FALSE(Sample(body, "podman_container_network_receive_bytes_total", {IdLabel(kLive), "interface=\"lo\""}));
    // The total must be the sum of the interfaces: 1500 on one and 500 on another want 2000. Both
    // sides come from the same body, so traffic after the scrape cannot part them.
    double received = 0;
    for (const std::string& line : Lines(body)) {
      if (line.rfind("podman_container_network_receive_bytes_total{", 0) == 0 && line.find(IdLabel(kLive)) != std::string::npos) {
        received += std::stod(line.substr(line.rfind(' ') + 1));
      }
    }
    EXPECT_EQ(Sample(body, "podman_container_net_input_total", live), received);

    // Without a process: zeros in the engine's families, nothing in the kernel's.
    const std::vector<std::string> stopped = {IdLabel(kStopped)};
    EXPECT_EQ(Sample(body, "podman_container_mem_usage_bytes", stopped), 0);
    EXPECT_EQ(Sample(body, "podman_container_cpu_seconds_total", stopped), 0);
    EXPECT_FALSE(Sample(body, "podman_container_memory_working_set_bytes", stopped));

    // Gone before it was read: no statistics, the rest as ever, nothing above debug.
    const std::vector<std::string> gone = {IdLabel(kGone)};
    EXPECT_TRUE(Sample(body, "podman_container_state", gone));
    for (const char* family : {"podman_container_mem_usage_bytes", "podman_container_cpu_seconds_total",
                               "podman_container_net_input_total", "podman_container_pids"}) {
      EXPECT_FALSE(Sample(body, family, gone)) << family;
    }
    // Let go before its log is read, and before the next mode launches another.
    service_.reset();
    for (const std::string& line : Lines(ReadFile(dir_ + "/exporter.log"))) {
      if (line.find(kGone) == std::string::npos) continue;
      EXPECT_THAT(line, ::testing::StartsWith("[DEBUG]")) << line;
    }
  }
}

TEST_F(KernelStatisticsBinaryTest, EngineModeStillAsksTheEngineAndHasNoKernelFamilies) {
  // With no containers key the engine is the source. Finding the stats call here also shows that
  // the first test's search for it can find one.
  const std::string body = Scrape("");
  EXPECT_THAT(Calls(), Contains(HasSubstr("stats --no-stream")));
  EXPECT_THAT(body, Not(HasSubstr("podman_container_memory_working_set_bytes")));
  EXPECT_THAT(body, Not(HasSubstr("podman_container_network_receive_bytes_total")));
}

TEST_F(KernelStatisticsBinaryTest, AWrongStatisticsSettingStopsStartUpNamingTheKey) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"containers:\n  statistics: cgroups\n", R"(invalid containers.statistics "cgroups": want engine or kernel)"},
      {"engine:\n  watch: true\n  stats_interval: 5s\ncontainers:\n  statistics: kernel\n",
       R"(invalid containers.statistics "kernel": not beside engine.stats_interval above 0s)"},
      {"engines:\n  - {name: a, statistics: on}\n", R"(invalid engines[0].statistics "on": want engine or kernel)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // A service that started after all would not exit by itself; the check below needs start-up to
    // end with status 1. The unquoted "on" in the last case has to reach the message as text, not
    // as a boolean.
    Launch(CORVATH_FAKE_PODMAN, c.extra);
    EXPECT_EQ(service_->Wait(), 1);
    EXPECT_THAT(service_->Stderr(), HasSubstr(c.error));
  }
}

// With the cgroup hierarchies hidden under an empty file system (a mount
// namespace of its own), start-up stops with the reason; engine mode does not
// need them.
TEST_F(FakeEngineServiceTest, KernelStatisticsWithoutAReadableCgroupFileSystemStopStartUp) {
  const std::string config = dir_ + "/corvath.yaml";
  // Both runs write the same config path, so the first has to be over before the second is
  // started.
  auto run = [&](const std::string& extra) {
    WriteFile(config, "port: " + std::to_string(FreePort()) + "\nlog:\n  log_path: " + dir_ +
                          "/exporter.log\npodman_path: " CORVATH_FAKE_PODMAN "\n" + extra);
    // After -c the shell takes the binary as $0 and the config as $1. exec puts the service in the
    // shell's place, so Wait sees the service's own exit status, and the mount is visible in this
    // namespace only.
    return Process::Start("/usr/bin/unshare",
                          {"-m", "/bin/sh", "-c", "mount -t tmpfs none /sys/fs/cgroup && exec \"$0\" -c \"$1\"",
                           CORVATH_BINARY, config},
                          {"FAKE_PODMAN_DIR=" + engineDir_});
  };
  // Tries the same mount alone first, so that missing privileges lead to a skip and are not taken
  // for the service's failure.
  auto probe = Process::Start("/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount -t tmpfs none /sys/fs/cgroup"}, {});
  if (probe->Wait() != 0) GTEST_SKIP() << "cannot make a mount namespace here";
  auto kernel = run("containers:\n  statistics: kernel\n");
  EXPECT_EQ(kernel->Wait(), 1);
  EXPECT_THAT(kernel->Stderr(), HasSubstr("containers.statistics: kernel: no cgroup file system can be read: "));
  auto engine = run("");
  // Here success is no exit within 1.5 seconds: the service is expected to stay up, and nothing is
  // scraped.
  EXPECT_FALSE(engine->Wait(std::chrono::milliseconds(1500))) << engine->Stderr();
}

}  // namespace
}  // namespace corvath::testsupport
