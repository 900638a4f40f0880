// The kernel's reading of real containers' cgroups, against what the engine
// and the containers' own /proc files say.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/metrics/kernel/reader.h"
#include "real_engine.h"

namespace corvath::realtest {
namespace {

using metrics::kernel::Interface;
using metrics::kernel::Reader;
using metrics::kernel::Reading;
using metrics::kernel::Target;

const std::string kBusybox = "localhost/corvath-busybox:latest";

// The three fields come back on one line separated by blanks, which is how >> takes them apart. A
// failed inspect is recorded but still returns a Target, so a caller that needs a live process
// checks the pid.
Target Inspect(const std::string& wrapper, const std::string& name) {
  CommandResult r = RunCommand(wrapper, {"inspect", "--format", "{{.Id}} {{.State.Pid}} {{.State.CgroupPath}}", name});
  EXPECT_EQ(r.status, 0) << r.err;
  Target t;
  std::istringstream(r.out) >> t.id >> t.pid >> t.cgroupPath;
  return t;
}

// Returns null after recording the failure, so callers assert on the pointer before they use it.
// gtest evaluates the streamed message on failure alone, so error() is called just when there is
// one.
std::unique_ptr<Reader> OpenReader() {
  auto reader = Reader::Open({.maxKeptDescriptors = 1000});
  EXPECT_TRUE(reader) << reader.error().Text();
  return reader ? std::move(*reader) : nullptr;
}

// Tells two outcomes apart. An error from Read fails the test here; a container that is gone is no
// error but a Reading with read false and a goneReason, which is passed back for the caller to
// judge.
Reading ReadOrFail(Reader& reader, const Target& target) {
  errors::Result<Reading> got = reader.Read(target);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : Reading{};
}

// name -> the 16 counters of a net/dev line, read the plain way.
std::map<std::string, std::vector<uint64_t>> NetDev(pid_t pid) {
  std::map<std::string, std::vector<uint64_t>> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream numbers(line.substr(colon + 1));
    // Whole numbers, so the bounds can be compared exactly. lo is kept in this map, and
    // ExpectBetweenPlainReads allows for it with its + 1.
    std::vector<uint64_t> v(16);
    for (uint64_t& n : v) numbers >> n;
    out[name] = v;
  }
  return out;
}

// "258kB", "25.27GB", "0B": the engine's four-digit decimal sizes.
double EngineSize(std::string text) {
  static const std::map<std::string, double> units = {{"B", 1}, {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}};
  size_t end = 0;
  // stod stores where the number ends, and the rest is the unit: "25.27GB" gives 25.27, end 5 and
  // "GB", so 25.27e9.
  const double number = std::stod(text, &end);
  auto unit = units.find(text.substr(end));
  EXPECT_NE(unit, units.end()) << text;
  return unit == units.end() ? NAN : number * unit->second;
}

// "22.690751ms", "1m2.5s", "850µs": a Go duration as the engine prints CPU time.
double EngineSeconds(std::string text) {
  static const std::vector<std::pair<std::string, double>> units = {
      {"ns", 1e-9}, {"us", 1e-6}, {"\u00b5s", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}};
  double seconds = 0;
  // Each turn takes one number and its unit off the front: "1m2.5s" gives 1 * 60, then 2.5 * 1,
  // together 62.5. An empty text gives 0.
  while (!text.empty()) {
    size_t end = 0;
    const double number = std::stod(text, &end);
    text.erase(0, end);
    bool known = false;
    for (const auto& [unit, scale] : units) {
      // The unit must not be followed by another letter. In "1m2.5s" m matches because a digit
      // follows, while "5ms" cannot be read as five minutes, whatever the order of the table.
      if (text.starts_with(unit) && (text.size() == unit.size() || !std::isalpha(text[unit.size()]))) {
        seconds += number * scale;
        text.erase(0, unit.size());
        known = true;
        break;
      }
    }
    if (!known) {
      ADD_FAILURE() << "not a duration: " << text;
      return NAN;
    }
  }
  return seconds;
}

// Every counter of every interface the reading gives lies between two plain
// reads of the process's net/dev around it.
void ExpectBetweenPlainReads(Reader& reader, const Target& target, const std::string& name) {
  // These counters rise while the interface exists, so a reading taken between the two plain reads
  // is bounded by them even while traffic flows.
  const auto before = NetDev(target.pid);
  const Reading reading = ReadOrFail(reader, target);
  const auto after = NetDev(target.pid);
  ASSERT_TRUE(reading.read && reading.statistics.interfaces) << name << ": " << reading.goneReason;
  EXPECT_EQ(reading.statistics.interfaces->size() + 1, before.size()) << name << ": every interface but lo";
  for (const Interface& i : *reading.statistics.interfaces) {
    ASSERT_TRUE(before.contains(i.name) && after.contains(i.name)) << name << " " << i.name;
    // got and columns run in step. In net/dev the receive columns are 0 to 7 and the transmit
    // columns 8 to 15, each group beginning with bytes, packets, errors and drops, so got[4],
    // transmitBytes, belongs to column 8.
    const uint64_t got[] = {i.receiveBytes,  i.receivePackets,  i.receiveErrors,  i.receiveDropped,
                            i.transmitBytes, i.transmitPackets, i.transmitErrors, i.transmitDropped};
    const int columns[] = {0, 1, 2, 3, 8, 9, 10, 11};
    for (int k = 0; k < 8; ++k) {
      EXPECT_GE(got[k], before.at(i.name)[columns[k]]) << name << " " << i.name << " column " << columns[k];
      EXPECT_LE(got[k], after.at(i.name)[columns[k]]) << name << " " << i.name << " column " << columns[k];
    }
  }
}

TEST(KernelStatistics, MatchTheEngineAndTheContainersOwnFiles) {
  REQUIRE_REAL_ENGINE();
  std::unique_ptr<Reader> reader = OpenReader();
  ASSERT_TRUE(reader);
  for (const std::string name : {"web", "sleeper", "podded"}) {
    const Target target = Inspect(RealEngine::Get().Wrapper(), name);
    ASSERT_GT(target.pid, 0) << name;
    ExpectBetweenPlainReads(*reader, target, name);
    const Reading reading = ReadOrFail(*reader, target);
    ASSERT_TRUE(reading.read) << name << ": " << reading.goneReason;
    EXPECT_TRUE(reading.problems.empty()) << name << ": " << reading.problems.front();
    ASSERT_FALSE(reading.statistics.interfaces->empty()) << name;

    // The engine reads the same counters a moment later; a young container's
    // memory still moves, so its figures must lie between two readings.
    std::unique_ptr<Json> stats =
        ParseJson(RealEngine::Get().Podman({"stats", "--no-stream", "--format", "json", name}));
    const Reading later = ReadOrFail(*reader, target);
    ASSERT_TRUE(later.read) << name << ": " << later.goneReason;
    // One name was asked for, so the array's first entry is the container. The element refers into
    // the document that stats holds, so stats has to outlive it.
    simdjson::dom::element entry = stats->root.at(0);
    const auto& s = reading.statistics;
    const auto& l = later.statistics;
    ASSERT_TRUE(s.memoryUsageBytes && s.memoryLimitBytes && s.pids && s.cpuSeconds && s.blockDevices) << name;
    ASSERT_TRUE(l.memoryUsageBytes && l.pids && l.cpuSeconds && l.blockDevices) << name;
    // The engine prints four digits: within 0.1 % (and a kB) of the value.
    const auto expectBetween = [&](double engine, double first, double second, double slack, const std::string& what) {
      // min and max are there because memory can fall as well as rise between the readings, so the
      // first need not be the smaller.
      EXPECT_GE(engine, std::min(first, second) - slack) << name << " " << what;
      EXPECT_LE(engine, std::max(first, second) + slack) << name << " " << what;
    };
    const std::string memory = Str(entry, "mem_usage");
    // Usage and limit stand around " / ", three characters, hence slash + 3. For "258kB / 25.27GB"
    // the usage is 258000 with a slack of 258 + 1000 = 1258 bytes, and the limit is 25.27e9 with a
    // slack of 25.27 MB.
    const size_t slash = memory.find(" / ");
    ASSERT_NE(slash, std::string::npos) << memory;
    const double usage = EngineSize(memory.substr(0, slash));
    expectBetween(usage, static_cast<double>(*s.memoryUsageBytes), static_cast<double>(*l.memoryUsageBytes),
                  usage * 0.001 + 1000, memory);
    const double limit = EngineSize(memory.substr(slash + 3));
    // With no limit set the reading still carries a limit figure, marked by memoryUnlimited, and
    // it has to agree with the one the engine prints.
    EXPECT_TRUE(s.memoryUnlimited) << name;
    EXPECT_NEAR(static_cast<double>(*s.memoryLimitBytes), limit, limit * 0.001) << name << " " << memory;
    expectBetween(std::stod(Str(entry, "pids")), static_cast<double>(*s.pids), static_cast<double>(*l.pids), 0,
                  "pids");
    expectBetween(EngineSeconds(Str(entry, "cpu_time")), *s.cpuSeconds, *l.cpuSeconds, 0.001, Str(entry, "cpu_time"));
    const std::string block = Str(entry, "block_io");
    const size_t blockSlash = block.find(" / ");
    ASSERT_NE(blockSlash, std::string::npos) << block;
    // The reading lists devices one by one while the engine prints one total, so they are summed
    // before comparing; reads stand before the slash and writes after it.
    const auto io = metrics::kernel::SumDevices(*s.blockDevices);
    const auto laterIo = metrics::kernel::SumDevices(*l.blockDevices);
    expectBetween(EngineSize(block.substr(0, blockSlash)), static_cast<double>(io.readBytes),
                  static_cast<double>(laterIo.readBytes), 1000, block);
    expectBetween(EngineSize(block.substr(blockSlash + 3)), static_cast<double>(io.writeBytes),
                  static_cast<double>(laterIo.writeBytes), 1000, block);
    EXPECT_TRUE(s.memoryWorkingSetBytes && s.memoryCacheBytes && s.memoryRssBytes && s.oomKills) << name;
    EXPECT_TRUE(s.blockDevices && s.cpuPeriods && s.cpuThrottledPeriods) << name;
    EXPECT_TRUE(s.cpuPressure.waitingSeconds && s.memoryPressure.waitingSeconds && s.ioPressure.stalledSeconds)
        << name << ": the unified hierarchy's pressure files";
  }
}

// An engine of this suite's own, whose containers the tests may start and stop.
using KernelOwnEngine = OwnEngineTest;

TEST_F(KernelOwnEngine, ThrottlingRisesAndOomKillsCount) {
  std::unique_ptr<Reader> reader = OpenReader();
  ASSERT_TRUE(reader);
  Engine().RunDetached({"--name", "busy", "--cpus", "0.2", kBusybox, "sh", "-c", "while :; do :; done"});
  Engine().RunDetached({"--name", "filler", "-m", "32m", "--memory-swap", "32m", kBusybox, "sh", "-c",
                        "dd if=/dev/zero of=/dev/shm/fill bs=1M count=64; sleep 100000"});
  const Target busy = Inspect(Engine().Wrapper(), "busy");
  const Reading first = ReadOrFail(*reader, busy);
  // At a fifth of a core the loop gets about 0.3 s of CPU in this time. The bound below is 1.5 *
  // 0.2 + 0.1 = 0.4 s, far under the 1.5 s an unlimited loop could use.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Reading second = ReadOrFail(*reader, busy);
  // Both readings are already in hand, so the container goes before the assertions: a failing
  // ASSERT returns at once and would leave the loop running.
  RunCommand(Engine().Wrapper(), {"rm", "-f", "-t", "0", "busy"});
  ASSERT_TRUE(first.read && second.read) << first.goneReason << second.goneReason;
  ASSERT_TRUE(first.statistics.cpuThrottledPeriods && second.statistics.cpuThrottledPeriods);
  EXPECT_GT(*second.statistics.cpuThrottledPeriods, *first.statistics.cpuThrottledPeriods);
  EXPECT_GT(*second.statistics.cpuThrottledSeconds, *first.statistics.cpuThrottledSeconds);
  EXPECT_GT(*second.statistics.cpuPeriods, *first.statistics.cpuPeriods);
  // Held to a fifth of a core, give or take the scheduler's periods.
  EXPECT_LT(*second.statistics.cpuSeconds - *first.statistics.cpuSeconds, 1.5 * 0.2 + 0.1);
  EXPECT_GT(*second.statistics.cpuPressure.waitingSeconds, *first.statistics.cpuPressure.waitingSeconds);

  const Target filler = Inspect(Engine().Wrapper(), "filler");
  std::optional<uint64_t> kills;
  // Polls for at most 50 times 200 ms, about 10 seconds, as the kill may come after the first
  // look. value_or(0) treats a missing count like zero and keeps waiting.
  for (int i = 0; i < 50 && kills.value_or(0) == 0; ++i) {
    kills = ReadOrFail(*reader, filler).statistics.oomKills;
    if (kills.value_or(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(kills.value_or(0), 1u);
  const Reading full = ReadOrFail(*reader, filler);
  ASSERT_TRUE(full.read) << full.goneReason;
  // 32 << 20 is 33554432 bytes, the 32m given to the engine. The optional is compared as it is: an
  // empty one is unequal, so no dereference is needed.
  EXPECT_EQ(full.statistics.memoryLimitBytes, uint64_t{32} << 20);
  EXPECT_FALSE(full.statistics.memoryUnlimited);
  EXPECT_GT(*full.statistics.memoryUsageBytes, uint64_t{16} << 20) << "/dev/shm's pages are the container's";
  RunCommand(Engine().Wrapper(), {"rm", "-f", "-t", "0", "filler"});
}

TEST_F(KernelOwnEngine, TrafficBetweenTwoContainersIsCountedPerInterface) {
  std::unique_ptr<Reader> reader = OpenReader();
  ASSERT_TRUE(reader);
  Engine().RunDetached({"--name", "server", kBusybox, "httpd", "-f", "-p", "8080", "-h", "/"});
  CommandResult ip =
      RunCommand(Engine().Wrapper(), {"inspect", "--format", "{{.NetworkSettings.IPAddress}}", "server"});
  ASSERT_EQ(ip.status, 0) << ip.err;
  const std::string address = ip.out.substr(0, ip.out.find('\n'));
  ASSERT_FALSE(address.empty());
  Engine().RunDetached({"--name", "client", kBusybox, "sh", "-c",
                        "busybox wget -q -O /dev/null http://" + address + ":8080/bin/busybox; sleep 100000"});
  const Target server = Inspect(Engine().Wrapper(), "server");
  const Target client = Inspect(Engine().Wrapper(), "client");
  // The host's busybox gives the expected size, so the test relies on the image's copy being about
  // as large. file_size throws if neither path exists.
  const auto busyboxBytes = static_cast<uint64_t>(std::filesystem::file_size(
      std::filesystem::exists("/bin/busybox") ? "/bin/busybox" : "/usr/bin/busybox"));

  // What the client fetched: received by it, sent by the server.
  std::optional<Reading> fetched;
  // Up to 100 tries 100 ms apart, stopping as soon as the whole file is in. Running out of tries
  // is reported by the same comparison after the loop. It asks for at least the file's size
  // because headers add to the payload.
  for (int i = 0; i < 100; ++i) {
    fetched = ReadOrFail(*reader, client);
    if (fetched->read && fetched->statistics.interfaces &&
        metrics::kernel::SumInterfaces(*fetched->statistics.interfaces).receiveBytes >= busyboxBytes) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fetched && fetched->read && fetched->statistics.interfaces);
  EXPECT_GE(metrics::kernel::SumInterfaces(*fetched->statistics.interfaces).receiveBytes, busyboxBytes);
  // The client sends little more than its request and acknowledgements. A quarter of the file is
  // ample for those and would be exceeded if the two directions were swapped.
  EXPECT_LT(metrics::kernel::SumInterfaces(*fetched->statistics.interfaces).transmitBytes, busyboxBytes / 4);
  const Reading served = ReadOrFail(*reader, server);
  ASSERT_TRUE(served.read && served.statistics.interfaces);
  EXPECT_GE(metrics::kernel::SumInterfaces(*served.statistics.interfaces).transmitBytes, busyboxBytes);

  ExpectBetweenPlainReads(*reader, client, "client");
  ExpectBetweenPlainReads(*reader, server, "server");
  RunCommand(Engine().Wrapper(), {"rm", "-f", "-t", "0", "client", "server"});
}

TEST_F(KernelOwnEngine, AStoppedContainerIsGoneAndItsDescriptorsClosed) {
  std::unique_ptr<Reader> reader = OpenReader();
  ASSERT_TRUE(reader);
  Engine().RunDetached({"--name", "brief", kBusybox, "sleep", "100000"});
  const Target target = Inspect(Engine().Wrapper(), "brief");
  ASSERT_TRUE(ReadOrFail(*reader, target).read);
  // Shows that the first read kept descriptors open; without it the zero further down would prove
  // nothing.
  EXPECT_GT(reader->KeptDescriptors(), 0u);

  ASSERT_EQ(RunCommand(Engine().Wrapper(), {"stop", "-t", "0", "brief"}).status, 0);
  // The same Target as before the stop, now naming a process that has ended. ReadOrFail fails the
  // test on an error, so this also shows that Read treats a stopped container as an ordinary
  // result.
  const Reading after = ReadOrFail(*reader, target);
  EXPECT_FALSE(after.read);
  EXPECT_FALSE(after.goneReason.empty());
  EXPECT_FALSE(after.statistics.memoryUsageBytes);
  EXPECT_EQ(reader->KeptDescriptors(), 0u);

  // Started again: a new process, read afresh.
  ASSERT_EQ(RunCommand(Engine().Wrapper(), {"start", "brief"}).status, 0);
  // The old Target names the ended process, so the engine is asked again. The next line makes sure
  // the pid really differs; otherwise the last read would not show that a new process is picked
  // up.
  const Target again = Inspect(Engine().Wrapper(), "brief");
  ASSERT_NE(again.pid, target.pid);
  EXPECT_TRUE(ReadOrFail(*reader, again).read);
  RunCommand(Engine().Wrapper(), {"rm", "-f", "-t", "0", "brief"});
}

}  // namespace
}  // namespace corvath::realtest
