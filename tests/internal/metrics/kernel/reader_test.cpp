/*
 * Runs the reader of container statistics against copies of fixture trees that hold sys and proc
 * directories, so no real container is needed. A test copies a tree, changes files in it, opens a
 * Reader rooted there and compares a Reading as text or by field. A Read ends in one of three
 * ways: an error, a container that is gone with a reason, or statistics with a list of problems
 * for files left out. Later tests follow the descriptors a Reader keeps between readings, through
 * Forget, Sweep and its destruction, and read from several threads.
 */
#include "internal/metrics/kernel/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvath::metrics::kernel {
namespace {

namespace fs = std::filesystem;

// Strings at namespace scope are built in the order they stand in the file, so each id has to stay
// above the path made from it. The paths cover two ways of naming a cgroup for its container:
// libpod-<id> and libpod-<id>.scope.
const std::string kHybridId = "1a96251de03d09ce36897aac87400f55b9420c0788c36c401ea149378dde8662";
const std::string kHybridCgroup = "/libpod_parent/libpod-" + kHybridId;
const std::string kV2Id = "3f1c0a7e5b9d4c2a8e6f0b1d7c3a5e9f2b4d6c8a0e1f3b5d7c9a2e4f6b8d0c1a";
const std::string kV2Cgroup = "/machine.slice/libpod-" + kV2Id + ".scope";
const std::string kRootlessId = "7d2e4a6c8b0f1e3d5c7a9b2e4f6d8c0a1b3e5d7f9a2c4e6b8d0f1a3c5e7b9d2f";
const std::string kRootlessCgroup =
    "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kRootlessId + ".scope";

// A writable copy of a fixture tree, removed at the end of the test.
class Tree {
 public:
  // mkdtemp writes the final name into the array it is given, which is why the template is a local
  // array and not a pointer to a literal. The directory exists by the time of the copy, so the
  // fixture's contents land directly in it, and links are copied as links.
  explicit Tree(const std::string& fixture) {
    char dir[] = "/tmp/corvath-kernel-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = dir;
    fs::copy(fs::path(CORVATH_FIXTURES) / "cgroup" / fixture, root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~Tree() {
    // With the error_code overload a failed removal is ignored. An exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // Truncates and rewrites the same file, so a descriptor already open on it sees the new text. To
  // put a different file in its place, a test removes the old one first. The parent directory must
  // exist.
  void Write(const std::string& relative, const std::string& text) const {
    std::ofstream(Path(relative), std::ios::trunc) << text;
  }

 private:
  std::string root_;
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. Moving a process to a child of its own cgroup depends on this: the new
  // path starts with the old one, and searching from the match again would never end. The searched
  // text must not be empty.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A second container in the hybrid tree: copies of the first's cgroups and
// process directory, named for id and pid.
Target CopyContainer(const Tree& t, const std::string& id, pid_t pid) {
  const std::string cgroup = "/libpod_parent/libpod-" + id;
  for (const auto& hierarchy : fs::directory_iterator(t.Path("sys/fs/cgroup"))) {
    const std::string base = hierarchy.path().string();
    // A hierarchy without a directory for the first container is skipped, so the copy has exactly
    // the hierarchies the first one has and needs the same number of descriptors.
    if (fs::exists(base + kHybridCgroup)) fs::copy(base + kHybridCgroup, base + cgroup, fs::copy_options::recursive);
  }
  const std::string proc = "proc/" + std::to_string(pid);
  fs::copy(t.Path("proc/4242"), t.Path(proc), fs::copy_options::recursive);
  // The copied process directory still names the first container's cgroup. Without this rewrite
  // the reader would find the process outside the new cgroup and report the container gone.
  t.Write(proc + "/cgroup", Replaced(ReadText(t.Path(proc + "/cgroup")), kHybridCgroup, cgroup));
  return {id, pid, cgroup};
}

// Turns a reading into text so that a test compares all these fields at once. An empty optional
// gives no line, so a missing figure differs from a 0. fmt writes the shortest digits that give
// the same double back, so expected seconds can be written plainly. The order of the lines is part
// of the expected strings.
std::string Render(const Statistics& s) {
  std::string out;
  auto put = [&](const char* name, const auto& field) {
    if (field) out += fmt::format("{} {}\n", name, *field);
  };
  put("memory_usage", s.memoryUsageBytes);
  put("memory_limit", s.memoryLimitBytes);
  if (s.memoryUnlimited) out += "memory_unlimited\n";
  put("memory_working_set", s.memoryWorkingSetBytes);
  put("memory_cache", s.memoryCacheBytes);
  put("memory_rss", s.memoryRssBytes);
  put("memory_swap", s.memorySwapBytes);
  put("oom_kills", s.oomKills);
  put("cpu", s.cpuSeconds);
  put("cpu_system", s.cpuSystemSeconds);
  put("cpu_periods", s.cpuPeriods);
  put("cpu_throttled_periods", s.cpuThrottledPeriods);
  put("cpu_throttled", s.cpuThrottledSeconds);
  put("pids", s.pids);
  // The bare heading is written even for an empty list. It separates a container that has done no
  // block I/O from one whose figures could not be had. Interfaces follow the same rule.
  if (s.blockDevices) {
    out += "block\n";
    for (const BlockDevice& d : *s.blockDevices) {
      out += fmt::format("block {} {} {}\n", d.name, d.readBytes, d.writeBytes);
    }
  }
  if (s.interfaces) {
    out += "network\n";
    for (const Interface& i : *s.interfaces) {
      out += fmt::format("network {} {} {} {} {} {} {} {} {}\n", i.name, i.receiveBytes, i.receivePackets,
                         i.receiveErrors, i.receiveDropped, i.transmitBytes, i.transmitPackets, i.transmitErrors,
                         i.transmitDropped);
    }
  }
  put("cpu_waiting", s.cpuPressure.waitingSeconds);
  put("cpu_stalled", s.cpuPressure.stalledSeconds);
  put("memory_waiting", s.memoryPressure.waitingSeconds);
  put("memory_stalled", s.memoryPressure.stalledSeconds);
  put("io_waiting", s.ioPressure.waitingSeconds);
  put("io_stalled", s.ioPressure.stalledSeconds);
  return out;
}

std::unique_ptr<Reader> OpenReader(const Tree& tree, Resolve resolve = Resolve::kBest, std::size_t kept = 0) {
  errors::Result<std::unique_ptr<Reader>> reader =
      Reader::Open(ReaderOptions{.root = tree.Root(), .maxKeptDescriptors = kept, .resolve = resolve});
  // ASSERT macros return without a value and cannot be used in a function that returns one, so the
  // failure is recorded here and callers assert on the null pointer.
  if (!reader) ADD_FAILURE() << reader.error().Text();
  return reader ? std::move(*reader) : nullptr;
}

// The count includes the descriptor the directory iterator itself holds. That one is there at
// every call, so the tests compare two counts and do not rely on a single one.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Tests of this class run once for each way of resolving paths, and both must give the same
// results and the same messages.
class ReaderTest : public testing::TestWithParam<Resolve> {};
INSTANTIATE_TEST_SUITE_P(Resolve, ReaderTest, testing::Values(Resolve::kBest, Resolve::kComponent),
                         [](const auto& info) { return info.param == Resolve::kBest ? "best" : "component"; });

// Whole readings compared line by line. Working set shows several files coming together: in the v1
// tree 8654848 used less 4194304 inactive gives 4460544. Where memory_unlimited appears, the limit
// beside it is the host's memory, 24678060 kB or 25270333440 bytes.
TEST_P(ReaderTest, ReadsEachHierarchy) {
  struct Case {
    const char* fixture;
    Target target;
    const char* expected;
  } cases[] = {
      // Captured from a container run with -m 64m --cpus 0.5 on this test
      // machine: v1 controllers, PSI and cpu.stat in the unified hierarchy.
      {"hybrid", {kHybridId, 4242, kHybridCgroup},
       "memory_usage 8654848\nmemory_limit 67108864\nmemory_working_set 8654848\nmemory_cache 8396800\n"
       "memory_rss 61440\nmemory_swap 0\noom_kills 0\ncpu 5.563400266\ncpu_system 0.008\ncpu_periods 110\n"
       "cpu_throttled_periods 109\ncpu_throttled 5.442578573\npids 1\nblock\nnetwork\n"
       "network eth0 946 11 0 0 542 7 0 0\ncpu_waiting 4.719981\ncpu_stalled 4.718812\nmemory_waiting 0\n"
       "memory_stalled 0\nio_waiting 0.001064\nio_stalled 0.001064\n"},
      // cpu and cpuacct mounted together, no unified hierarchy, no limit, no
      // cpuacct.usage_sys (ticks instead), devices with and without a name
      // (cciss/c0d0 is cciss!c0d0 in /sys: the name is its DEVNAME).
      {"v1", {kHybridId, 4242, kHybridCgroup},
       "memory_usage 8654848\nmemory_limit 25270333440\nmemory_unlimited\nmemory_working_set 4460544\n"
       "memory_cache 8396800\nmemory_rss 61440\nmemory_swap 0\noom_kills 0\ncpu 5.563400266\ncpu_system 0.12\n"
       "cpu_periods 110\ncpu_throttled_periods 109\ncpu_throttled 5.442578573\npids 1\nblock\n"
       "block vda 1048576 8388608\nblock cciss/c0d0 512 1024\nblock 8:16 4096 0\nnetwork\nnetwork eth0 946 11 0 0 542 7 0 0\n"},
      // The process sits in a child cgroup of the container's; the child is
      // not read. memory.pressure is empty.
      {"v2", {kV2Id, 4242, kV2Cgroup},
       "memory_usage 104857600\nmemory_limit 25270333440\nmemory_unlimited\nmemory_working_set 73400320\n"
       "memory_cache 41943040\nmemory_rss 52428800\nmemory_swap 2097152\noom_kills 2\ncpu 7.25\ncpu_system 2.25\n"
       "cpu_periods 5000\ncpu_throttled_periods 1250\ncpu_throttled 62.5\npids 7\nblock\n"
       "block 8:16 1459200 314773504\nblock dm-0 90430464 299008000\nnetwork\n"
       "network eth0 1834521 1402 3 7 918234 873 1 2\nnetwork eth1 642 9 0 1 210 3 0 0\ncpu_waiting 1.5\n"
       "cpu_stalled 0.25\nio_waiting 3\nio_stalled 2\n"},
      // A rootless engine's container in its user's systemd tree, where only
      // memory and pids are delegated: no io.stat (no block devices, not
      // zeros) and cpu.stat without the cpu controller's throttling lines.
      {"v2", {kRootlessId, 4343, kRootlessCgroup},
       "memory_usage 20971520\nmemory_limit 25270333440\nmemory_unlimited\nmemory_working_set 16777216\n"
       "memory_cache 6291456\nmemory_rss 8388608\nmemory_swap 0\noom_kills 0\ncpu 1.25\ncpu_system 0.25\npids 3\n"
       "network\nnetwork tap0 52340 310 0 0 10245 120 0 0\ncpu_waiting 0.25\ncpu_stalled 0.125\nmemory_waiting 0\n"
       "memory_stalled 0\nio_waiting 0.004\nio_stalled 0.002\n"},
  };
  for (const Case& c : cases) {
    Tree tree(c.fixture);
    // GetParam picks the way of resolving for this run. No descriptors are kept here, as
    // OpenReader's default bound is 0.
    std::unique_ptr<Reader> reader = OpenReader(tree, GetParam());
    ASSERT_TRUE(reader);
    errors::Result<Reading> got = reader->Read(c.target);
    ASSERT_TRUE(got) << c.fixture << ": " << got.error().Text();
    EXPECT_TRUE(got->read) << c.fixture << ": " << got->goneReason;
    EXPECT_EQ(Render(got->statistics), c.expected) << c.fixture;
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list. The same holds for error() on a result that succeeded.
    EXPECT_TRUE(got->problems.empty()) << c.fixture << ": " << got->problems.front();
  }
}

// Containers end between being listed and being read, so this is an ordinary outcome: Read
// succeeds, with read false and a reason. A process number may also have passed to another
// process, which is why membership is checked against the cgroup path. The path with a 0 appended
// has the container's path as a prefix but is a different cgroup.
TEST_P(ReaderTest, GoneIsNoStatisticsAndNoError) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing and the ids and paths
    // they use are at namespace scope.
    void (*change)(const Tree&);
    Target target;
    const char* reason;
  } cases[] = {
      {"process ended", [](const Tree& t) { fs::remove_all(t.Path("proc/4242")); }, {kHybridId, 4242, kHybridCgroup},
       "process 4242: no such file or directory"},
      {"PID now another container's",
       [](const Tree& t) {
         // The process directory stays, and only its membership changes, as when an ended
         // process's number is given to a new one.
         t.Write("proc/4242/cgroup", "4:memory:/libpod_parent/libpod-0ther\n0::/libpod_parent/libpod-0ther\n");
       },
       {kHybridId, 4242, kHybridCgroup}, "process 4242 is not in cgroup /libpod_parent/libpod-"},
      {"PID now a host process's",
       [](const Tree& t) { t.Write("proc/4242/cgroup", "4:memory:/\n0::/user.slice\n"); },
       {kHybridId, 4242, kHybridCgroup}, "is not in cgroup"},
      {"a prefix is not the cgroup",
       [](const Tree& t) { t.Write("proc/4242/cgroup", "4:memory:" + kHybridCgroup + "0\n"); },
       {kHybridId, 4242, kHybridCgroup}, "is not in cgroup"},
      {"cgroup removed",
       [](const Tree& t) { fs::remove_all(t.Path("sys/fs/cgroup/memory" + kHybridCgroup)); },
       {kHybridId, 4242, kHybridCgroup}, "cgroup /libpod_parent/libpod-"},
      {"no cgroup path (rootless on v1)", [](const Tree&) {}, {kHybridId, 4242, ""}, "no cgroup"},
  };
  for (const Case& c : cases) {
    Tree tree("hybrid");
    c.change(tree);
    // The bound is far above what one container needs, so the later check for 0 kept descriptors
    // shows that a container found gone leaves nothing open, and not that keeping was turned off.
    std::unique_ptr<Reader> reader = OpenReader(tree, GetParam(), 1000);
    ASSERT_TRUE(reader);
    errors::Result<Reading> got = reader->Read(c.target);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_FALSE(got->read) << c.name;
    EXPECT_NE(got->goneReason.find(c.reason), std::string::npos) << c.name << ": " << got->goneReason;
    // Nothing at all may be rendered, even when some files had been readable before the container
    // was found to be gone.
    EXPECT_EQ(Render(got->statistics), "") << c.name;
    EXPECT_EQ(reader->KeptDescriptors(), 0u) << c.name;
  }
}

// The engine gives the cgroup the container's main process is in now, so a
// process moved (by root, or by a rootless user in their own subtree) into
// another container's cgroup or a host's is reported there: only a cgroup
// named for the container is its own, and the container's cgroup is read
// even when the process sits in a child of it.
TEST_P(ReaderTest, OnlyACgroupNamedForTheContainerIsRead) {
  // Has the form of a full container id but differs from the one asked for, so only a comparison
  // of ids can reject its cgroup.
  const std::string other = "9e7b0c61f2d84a35b6c9e0f1a2d3c4b5a6978877665544332211ffeeddccbbaa";
  const char* const kHierarchies[] = {"memory", "cpu", "cpuacct", "pids", "blkio", "unified"};
  // The process moved to cgroup (made from the container's, with the other's
  // memory limit) as its /proc/<pid>/cgroup says.
  const auto moveTo = [&](const Tree& t, const std::string& cgroup, bool copy) {
    for (const char* h : kHierarchies) {
      const std::string base = t.Path(std::string("sys/fs/cgroup/") + h);
      // The directories are made in each hierarchy even when nothing is copied. The child cgroup
      // thus exists but has no statistics files, and reading it in place of its parent would give
      // no cgroup figures.
      fs::create_directories(base + cgroup);
      if (copy) {
        fs::copy(base + kHybridCgroup, base + cgroup,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      }
    }
    // 80 MiB, unlike the container's own limit of 64 MiB, so a reading of the wrong cgroup could
    // not pass for the right one.
    if (copy) t.Write("sys/fs/cgroup/memory" + cgroup + "/memory.limit_in_bytes", "83886080\n");
    // Membership has to agree with the path the target gives. Otherwise the reader would report
    // that the process is not in the cgroup, and the check on names would go untested.
    t.Write("proc/4242/cgroup", Replaced(ReadText(t.Path("proc/4242/cgroup")), kHybridCgroup, cgroup));
  };
  struct Case {
    const char* name;
    std::string moved;   // where the process is and the engine says the container's cgroup is
    std::string id;
    bool copy;           // the cgroup has statistics files of its own
    bool read;           // read as the container's own cgroup
  } cases[] = {
      {"another container's cgroup", "/libpod_parent/libpod-" + other, kHybridId, true, false},
      {"a host service's cgroup", "/system.slice/sshd.service", kHybridId, true, false},
      {"an id that is the start of the cgroup's", kHybridCgroup, kHybridId.substr(0, 12), false, false},
      {"a child of its own", kHybridCgroup + "/deep/deep/deep", kHybridId, false, true},
  };
  std::string own;
  {
    Tree tree("hybrid");
    std::unique_ptr<Reader> reader = OpenReader(tree, GetParam());
    ASSERT_TRUE(reader);
    // What the unmoved container reads as, taken with the same way of resolving. The child case
    // must give exactly this text.
    own = Render(reader->Read({kHybridId, 4242, kHybridCgroup}).value().statistics);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree("hybrid");
    // The shortened id needs no move: the cgroup stays as it was, and 1a96251de03d is only the
    // first 12 characters of the id in its name. A match on the start alone would accept it.
    if (c.moved != kHybridCgroup) moveTo(tree, c.moved, c.copy);
    std::unique_ptr<Reader> reader = OpenReader(tree, GetParam(), 1000);
    ASSERT_TRUE(reader);
    errors::Result<Reading> got = reader->Read({c.id, 4242, c.moved});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->read, c.read) << got->goneReason;
    EXPECT_EQ(Render(got->statistics), c.read ? own : "");
    if (!c.read) {
      EXPECT_NE(got->goneReason.find("is not named for container"), std::string::npos) << got->goneReason;
    }
  }
}

// Each link leads to the very content it replaced, so following it would give a complete and
// plausible reading. Only a refusal tells the two apart, and the refusal must cover parents as
// well as the last component of a path.
TEST_P(ReaderTest, LinksAreNeverFollowed) {
  struct Case {
    const char* name;
    std::string link;    // replaced by a link to a copy of itself
  } cases[] = {
      {"container's cgroup directory", "sys/fs/cgroup/memory" + kHybridCgroup},
      {"parent of the container's cgroup", "sys/fs/cgroup/cpu/libpod_parent"},
      {"a statistics file", "sys/fs/cgroup/memory" + kHybridCgroup + "/memory.stat"},
      {"the process's directory", "proc/4242"},
  };
  for (const Case& c : cases) {
    Tree tree("hybrid");
    const std::string original = tree.Path(c.link);
    fs::rename(original, original + ".elsewhere");
    fs::create_symlink(original + ".elsewhere", original);
    std::unique_ptr<Reader> reader = OpenReader(tree, GetParam(), 1000);
    ASSERT_TRUE(reader);
    errors::Result<Reading> got = reader->Read({kHybridId, 4242, kHybridCgroup});
    // Either outcome is accepted, a container reported gone or an error that names the link, as
    // long as no figure comes through.
    if (got) {
      EXPECT_FALSE(got->read) << c.name << ": read through a link";
      EXPECT_EQ(Render(got->statistics), "") << c.name;
    } else {
      EXPECT_NE(got.error().Text().find("too many levels of symbolic links"), std::string::npos)
          << c.name << ": " << got.error().Text();
    }
  }

  // The network namespace's file behind a link is left out, the rest is read.
  Tree tree("hybrid");
  // Here the link is within the process's directory. The interfaces are an addition to the cgroup
  // figures, so they are dropped with one problem and the container still counts as read.
  fs::rename(tree.Path("proc/4242/net"), tree.Path("proc/4242/net.elsewhere"));
  fs::create_directory_symlink(tree.Path("proc/4242/net.elsewhere"), tree.Path("proc/4242/net"));
  std::unique_ptr<Reader> reader = OpenReader(tree, GetParam());
  ASSERT_TRUE(reader);
  errors::Result<Reading> got = reader->Read({kHybridId, 4242, kHybridCgroup});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->read);
  EXPECT_FALSE(got->statistics.interfaces);
  EXPECT_TRUE(got->statistics.memoryUsageBytes);
  ASSERT_EQ(got->problems.size(), 1u);
  EXPECT_EQ(got->problems[0], "/proc/4242/net/dev: too many levels of symbolic links");
}

// These targets are refused as errors and not reported gone, since no container could have them.
// The first would lead to the real cgroup if its .. were resolved, so it is turned down for its
// form alone. The others are a relative path, the root itself, and process numbers that are not
// positive.
TEST_P(ReaderTest, UnsafeTargetsAreErrors) {
  Tree tree("hybrid");
  std::unique_ptr<Reader> reader = OpenReader(tree, GetParam());
  ASSERT_TRUE(reader);
  for (const Target& t : {Target{"a", 4242, "/libpod_parent/../libpod_parent/libpod-" + kHybridId},
                          Target{"b", 4242, "libpod_parent"}, Target{"c", 4242, "/"}, Target{"d", 0, kHybridCgroup},
                          Target{"e", -1, kHybridCgroup}}) {
    errors::Result<Reading> got = reader->Read(t);
    EXPECT_FALSE(got) << t.id << " " << t.cgroupPath;
  }
}

TEST_P(ReaderTest, FilesBeyondTheCapAndMissingFilesLeaveTheirFieldsOut) {
  Tree tree("v1");
  const std::string dir = "sys/fs/cgroup/memory" + kHybridCgroup;
  std::string stat = "total_cache 1\ntotal_rss 2\n";
  // One byte over the 64 KiB cap: 65537 bytes. The two lines at the start are well formed and the
  // rest is newlines, so only the size can keep the figures out.
  stat.resize((64 << 10) + 1, '\n');
  tree.Write(dir + "/memory.stat", stat);
  fs::remove(tree.Path(dir + "/memory.oom_control"));
  fs::remove(tree.Path("sys/fs/cgroup/cpu,cpuacct" + kHybridCgroup + "/cpu.stat"));
  std::string atCap = "1\n";
  // Exactly 65536 bytes, the largest size that is still read. Together with the file above this
  // fixes the cap to the byte.
  atCap.resize(64 << 10, '\n');
  tree.Write("sys/fs/cgroup/pids" + kHybridCgroup + "/pids.current", atCap);

  std::unique_ptr<Reader> reader = OpenReader(tree, GetParam());
  ASSERT_TRUE(reader);
  errors::Result<Reading> got = reader->Read({kHybridId, 4242, kHybridCgroup});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->read);
  const Statistics& s = got->statistics;
  EXPECT_FALSE(s.memoryCacheBytes);
  EXPECT_FALSE(s.memoryRssBytes);
  // Working set goes missing with memory.stat although usage was read, because the inactive file
  // pages come from there.
  EXPECT_FALSE(s.memoryWorkingSetBytes);
  EXPECT_FALSE(s.oomKills);
  EXPECT_FALSE(s.cpuPeriods);
  EXPECT_FALSE(s.cpuThrottledSeconds);
  EXPECT_EQ(s.memoryUsageBytes, 8654848u);
  EXPECT_EQ(s.pids, 1u) << "a file of exactly the cap is read";
  // Only the oversized file is a problem. The two removed files leave their fields empty without a
  // message, since kernels and hosts differ in the files they offer.
  ASSERT_EQ(got->problems.size(), 1u);
  EXPECT_EQ(got->problems[0], "memory.stat: larger than 64 KiB");
}

// Kernel files change between readings and between the open and the read:
// each reading reads at most the cap, once, and shows what the file says at
// that read (nothing of an earlier, longer version), whether the file was
// opened at this reading or kept open from an earlier one.
TEST(Reader, FilesThatChangeSizeAreReadAsTheyAreAtTheRead) {
  const std::string memory = "sys/fs/cgroup/memory" + kHybridCgroup + "/";
  std::string tooLarge = "cache 1\nrss 2\n";
  tooLarge.resize((64 << 10) + 1, '\n');
  std::string manyInterfaces = "Inter-|\n face |\n";
  // Adds well-formed interface lines until the text passes 65536 bytes, so that the size alone,
  // and not a bad line, makes the file unreadable.
  for (int i = 0; manyInterfaces.size() <= (64 << 10); ++i) {
    manyInterfaces += fmt::format("  veth{}: 1 2 3 4 0 0 0 0 5 6 7 8 0 0 0 0\n", i);
  }
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::vector<std::string> present;  // lines of the rendered reading
    std::vector<std::string> absent;   // starts of lines it must not have
    const char* problem;               // the one problem, or none
  } cases[] = {
      {"grown past the cap", memory + "memory.stat", tooLarge, {"memory_usage 8654848\n"},
       {"memory_cache", "memory_rss"}, "memory.stat: larger than 64 KiB"},
      {"shrunk", memory + "memory.stat", "cache 5\n", {"memory_cache 5\n"}, {"memory_rss"}, nullptr},
      {"emptied", memory + "memory.usage_in_bytes", "", {"memory_cache 8396800\n"},
       {"memory_usage", "memory_working_set"}, nullptr},
      {"a single value grown past the cap", memory + "memory.usage_in_bytes", std::string((64 << 10) + 1, '7'),
       {"memory_cache 8396800\n"}, {"memory_usage"}, "memory.usage_in_bytes: larger than 64 KiB"},
      {"read a page at a time, grown past the cap", "proc/4242/net/dev", manyInterfaces, {"memory_usage 8654848\n"},
       {"network"}, "net/dev: file too large"},
      {"read a page at a time, shrunk", "proc/4242/net/dev", "Inter-|\n face |\n  eth9: 1 2 3 4 0 0 0 0 5 6 7 8 0 0 0 0\n",
       {"network eth9 1 2 3 4 5 6 7 8\n"}, {"network eth0"}, nullptr},
  };
  // Runs each case without kept descriptors, where the second reading opens the file anew, and
  // with them, where it reads again through a descriptor from the first.
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} kept", c.name, kept));
      Tree tree("hybrid");
      std::unique_ptr<Reader> reader = OpenReader(tree, Resolve::kBest, kept);
      ASSERT_TRUE(reader);
      // The first reading is needed even though its figures are not compared: it is what leaves
      // descriptors open when keeping is on.
      ASSERT_TRUE(reader->Read({kHybridId, 4242, kHybridCgroup}).value().read);
      tree.Write(c.file, c.text);  // in place: a kept descriptor reads the new text
      errors::Result<Reading> got = reader->Read({kHybridId, 4242, kHybridCgroup});
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_TRUE(got->read) << got->goneReason;
      const std::string rendered = Render(got->statistics);
      for (const std::string& line : c.present) EXPECT_NE(rendered.find(line), std::string::npos) << rendered;
      for (const std::string& start : c.absent) {
        // Two checks, because the first rendered line has no newline before it: one looks for the
        // start on later lines, the other at the very beginning. Searching for the bare text could
        // match in the middle of a line.
        EXPECT_EQ(rendered.find("\n" + start), std::string::npos) << rendered;
        EXPECT_NE(rendered.rfind(start, 0), 0u) << rendered;
      }
      if (c.problem == nullptr) {
        EXPECT_TRUE(got->problems.empty()) << got->problems.front();
      } else {
        EXPECT_EQ(got->problems, std::vector<std::string>{c.problem});
      }
    }
  }
}

// Files rewritten and appended to by another thread all through the
// readings: every reading ends, within the cap, with the figures of the files
// left alone intact.
TEST(Reader, FilesWrittenWhileTheyAreReadKeepEachReadingBounded) {
  Tree tree("hybrid");
  std::unique_ptr<Reader> reader = OpenReader(tree, Resolve::kBest, 1000);
  ASSERT_TRUE(reader);
  const std::string stat = tree.Path("sys/fs/cgroup/memory" + kHybridCgroup + "/memory.stat");
  const std::string dev = tree.Path("proc/4242/net/dev");
  std::string large = "cache 1\n";
  // 96 KiB, half as much again as the cap, so a reading that meets this version whole has to
  // refuse it.
  large.resize(std::size_t{96} << 10, '\n');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int statFd = ::open(stat.c_str(), O_WRONLY | O_CLOEXEC);
    // Append mode puts each line at the current end, so this file only grows, while memory.stat
    // swings between 96 KiB and 8 bytes.
    const int devFd = ::open(dev.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string line = "  veth0: 1 2 3 4 0 0 0 0 5 6 7 8 0 0 0 0\n";
    for (int i = 0; !done; ++i) {
      // Both branches give a temporary string, and binding it to the reference keeps it alive
      // through the write below.
      const std::string& text = i % 2 == 0 ? large : std::string("cache 5\n");
      // Between the truncation and the write the file is empty, so a reading can meet it empty,
      // short, partly written or too large. Both calls act on the same file, so a kept descriptor
      // meets these states too.
      if (::ftruncate(statFd, 0) != 0 || ::pwrite(statFd, text.data(), text.size(), 0) < 0) break;
      if (::write(devFd, line.data(), line.size()) < 0) break;
    }
    ::close(statFd);
    ::close(devFd);
  });
  // Gathers the distinct messages of all the readings, to be checked once the writer has stopped.
  std::set<std::string> problems;
  int cached = 0;
  for (int i = 0; i < 2000; ++i) {
    errors::Result<Reading> got = reader->Read({kHybridId, 4242, kHybridCgroup});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->read) << got->goneReason;
    // Nothing writes to these two files, so their figures must come out the same in each reading,
    // whatever happens to the files beside them.
    EXPECT_EQ(got->statistics.memoryUsageBytes, 8654848u);
    EXPECT_EQ(got->statistics.pids, 1u);
    if (got->statistics.memoryCacheBytes) ++cached;
    problems.insert(got->problems.begin(), got->problems.end());
  }
  // Has to come before the join, as the writer loops until it sees the flag.
  done = true;
  writer.join();
  // Guards the test itself: if each reading had found memory.stat empty or too large, the loop
  // would have shown little about reading a file while it changes.
  EXPECT_GT(cached, 0) << "no reading met a readable memory.stat";
  // Exceeding the cap is the one problem the writer may cause, worded differently for the two
  // files. Anything left in the set after these removals is a failure.
  problems.erase("memory.stat: larger than 64 KiB");
  problems.erase("net/dev: file too large");
  EXPECT_TRUE(problems.empty()) << *problems.begin();
  // Confirms that the writer got far enough to matter. Each appended line is 41 bytes, so passing
  // 65536 takes about 1600 of them.
  EXPECT_GT(fs::file_size(dev), std::size_t{64} << 10) << "net/dev did not grow past the cap";
}

// What only a fixture can be: a pipe where a statistics file should be, a
// directory, a file that cannot be read. The reading does not wait on the
// pipe, and each leaves only its own fields out.
TEST(Reader, FilesThatAreNotRegularLeaveOnlyTheirFieldsOut) {
  // An ordinary open of a pipe for reading waits until someone opens it for writing. Nobody does
  // here, so a reader that waited would hang the test instead of failing it.
  const std::string stat = "sys/fs/cgroup/memory" + kHybridCgroup + "/memory.stat";
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    const char* problem;
  } cases[] = {
      {"a pipe no one writes", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "memory.stat: illegal seek"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "memory.stat: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree("hybrid");
    // The regular file has to go first, since neither a pipe nor a directory can be created under
    // a name already in use.
    fs::remove(tree.Path(stat));
    c.change(tree.Path(stat));
    std::unique_ptr<Reader> reader = OpenReader(tree);
    ASSERT_TRUE(reader);
    errors::Result<Reading> got = reader->Read({kHybridId, 4242, kHybridCgroup});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->read) << got->goneReason;
    EXPECT_FALSE(got->statistics.memoryCacheBytes);
    EXPECT_EQ(got->statistics.memoryUsageBytes, 8654848u);
    // The wording shows where each was turned down: a pipe has no position to read from, and a
    // directory opens but does not read as a file.
    EXPECT_EQ(got->problems, std::vector<std::string>{c.problem});
  }
}

TEST(Reader, KeptDescriptorsReadCurrentValuesAndCloseWithTheContainer) {
  Tree tree("hybrid");
  // Two baselines: this one from before the reader exists, and another after it is opened, so that
  // descriptors held by the reader itself are not mistaken for those of a container.
  const int before = OpenDescriptors();
  std::unique_ptr<Reader> reader = OpenReader(tree, Resolve::kBest, 1000);
  ASSERT_TRUE(reader);
  const int opened = OpenDescriptors();
  const std::string usage = tree.Path("sys/fs/cgroup/memory" + kHybridCgroup + "/memory.usage_in_bytes");
  const Target b = CopyContainer(tree, std::string(64, 'b'), 4343);
  const Target c = CopyContainer(tree, std::string(64, 'c'), 4545);

  ASSERT_TRUE(reader->Read({kHybridId, 4242, kHybridCgroup}).value().read);
  // The cost of one container, measured and not written as a number, so that reading one more file
  // does not break the sums below.
  const std::size_t one = reader->KeptDescriptors();
  EXPECT_GT(one, 10u);
  // KeptDescriptors is the reader's own account. Comparing it with the process's open descriptors
  // catches one that is leaked or counted twice.
  EXPECT_EQ(OpenDescriptors(), opened + static_cast<int>(one));

  // The same file rewritten: the kept descriptor reads it again from the start.
  tree.Write("sys/fs/cgroup/memory" + kHybridCgroup + "/memory.usage_in_bytes", "77\n");
  // Reading went to the end of this file last time, so getting 77 shows that a kept descriptor
  // does not go on from where it stopped.
  EXPECT_EQ(reader->Read({kHybridId, 4242, kHybridCgroup}).value().statistics.memoryUsageBytes, 77u);
  // A new file in its place is not seen through the kept descriptor...
  fs::remove(usage);
  tree.Write("sys/fs/cgroup/memory" + kHybridCgroup + "/memory.usage_in_bytes", "88\n");
  // The removed file lives on for as long as a descriptor is open on it, and still says 77.
  EXPECT_EQ(reader->Read({kHybridId, 4242, kHybridCgroup}).value().statistics.memoryUsageBytes, 77u);
  // ...until the container's process changes (a restart) and all is opened again.
  fs::copy(tree.Path("proc/4242"), tree.Path("proc/4344"), fs::copy_options::recursive);
  // The same container and cgroup with process 4344 in place of 4242. The copied membership file
  // needs no change, as the cgroup stays the same.
  EXPECT_EQ(reader->Read({kHybridId, 4344, kHybridCgroup}).value().statistics.memoryUsageBytes, 88u);
  // The new descriptors replace the old ones. Had they been added, the count would be twice as
  // large.
  EXPECT_EQ(reader->KeptDescriptors(), one);
  EXPECT_EQ(OpenDescriptors(), opened + static_cast<int>(one)) << "the first process's descriptors are closed";

  ASSERT_TRUE(reader->Read(b).value().read);
  ASSERT_TRUE(reader->Read(c).value().read);
  // The two copies have the same files as the first container, so each costs the same.
  EXPECT_EQ(reader->KeptDescriptors(), 3 * one);
  reader->Forget(b.id);
  EXPECT_EQ(reader->KeptDescriptors(), 2 * one);
  EXPECT_EQ(OpenDescriptors(), opened + static_cast<int>(2 * one));

  // A sweep closes what the readings since the previous one did not touch.
  reader->Sweep();
  // After the first sweep only this container is read. The second sweep therefore closes the first
  // container and leaves one set, and the third, with no reading since, closes that one too.
  ASSERT_TRUE(reader->Read(c).value().read);
  reader->Sweep();
  EXPECT_EQ(reader->KeptDescriptors(), one);
  reader->Sweep();
  EXPECT_EQ(reader->KeptDescriptors(), 0u);
  EXPECT_EQ(OpenDescriptors(), opened);

  reader.reset();
  // Destroying the reader must also release what it held before its first reading, so the count
  // returns to the earlier baseline.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Reader, PastTheBoundContainersAreReadByPath) {
  Tree tree("hybrid");
  // A reader opened only to measure what one container costs. It is destroyed before the counts
  // below are taken, so its descriptors do not enter them.
  std::unique_ptr<Reader> probe = OpenReader(tree, Resolve::kBest, 1000);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->Read({kHybridId, 4242, kHybridCgroup}).value().read);
  const std::size_t one = probe->KeptDescriptors();
  probe.reset();

  const Target b = CopyContainer(tree, std::string(64, 'b'), 4343);
  // Room for one container and a half. If one took 20 descriptors the bound would be 30, and the
  // second container would bring the total to 40.
  std::unique_ptr<Reader> reader = OpenReader(tree, Resolve::kBest, one + one / 2);
  ASSERT_TRUE(reader);
  const int opened = OpenDescriptors();
  ASSERT_TRUE(reader->Read({kHybridId, 4242, kHybridCgroup}).value().read);
  ASSERT_TRUE(reader->Read(b).value().read);
  // The container read first keeps its descriptors. The second is still read in full, but does not
  // push the first out or keep a part of its own files.
  EXPECT_EQ(reader->KeptDescriptors(), one);
  EXPECT_EQ(OpenDescriptors(), opened + static_cast<int>(one)) << "the second container's files are closed again";

  // Opened again at each reading, so a replaced file is seen.
  const std::string usage = "sys/fs/cgroup/memory" + b.cgroupPath + "/memory.usage_in_bytes";
  fs::remove(tree.Path(usage));
  tree.Write(usage, "99\n");
  EXPECT_EQ(reader->Read(b).value().statistics.memoryUsageBytes, 99u);
  // The first container goes on being read through its kept descriptors, untouched by the
  // replacement in the other's cgroup.
  EXPECT_EQ(reader->Read({kHybridId, 4242, kHybridCgroup}).value().statistics.memoryUsageBytes, 8654848u);
}

// Scrapes of several engines, and the reading threads of one scrape, share
// one reader: readings at once of kept and unkept containers, some of them
// the same, each give what a reading alone gives.
TEST(Reader, ReadingsAtOnceGiveWhatEachGivesAlone) {
  Tree tree("v2");
  // One tree holds both containers, with different files and figures, so a reading that mixed them
  // up would render differently.
  const Target targets[] = {{kV2Id, 4242, kV2Cgroup}, {kRootlessId, 4343, kRootlessCgroup}};
  for (std::size_t kept : {std::size_t{0}, std::size_t{1000}}) {
    std::unique_ptr<Reader> reader = OpenReader(tree, Resolve::kBest, kept);
    ASSERT_TRUE(reader);
    std::string alone[2];
    for (int t = 0; t < 2; ++t) alone[t] = Render(reader->Read(targets[t]).value().statistics);
    // Drops one container and leaves the other, so with keeping on the threads start with one
    // container kept and one to be opened.
    reader->Forget(kV2Id);
    const std::size_t keptBefore = reader->KeptDescriptors();

    std::atomic<int> differing{0};
    {
      // A jthread joins when it is destroyed, so at the end of this block all the threads have
      // finished and the counter is final.
      std::vector<std::jthread> threads;
      for (int n = 0; n < 8; ++n) {
        // The thread number is captured by value because the loop changes n while the threads are
        // running.
        threads.emplace_back([&, n] {
          for (int i = 0; i < 200; ++i) {
            // Neighbouring threads start on different containers and each alternates, so at any
            // step the same container can be in use by several threads.
            const int t = (n + i) % 2;
            errors::Result<Reading> got = reader->Read(targets[t]);
            // Differences are counted and checked after the join, so one bad reading does not stop
            // the others and the result is a single number.
            if (!got || !got->read || Render(got->statistics) != alone[t]) ++differing;
            // Happens at steps 49, 99, 149 and 199, so descriptors are closed while other threads
            // may be reading through them. Those readings must still come out whole.
            if (i % 50 == 49) reader->Forget(targets[t].id);
          }
        });
      }
    }
    EXPECT_EQ(differing.load(), 0) << "kept " << kept;
    // The first sweep spares what was read since the last one. With no reading in between, the
    // second has to close everything that remains.
    reader->Sweep();
    reader->Sweep();
    EXPECT_EQ(reader->KeptDescriptors(), 0u) << "kept " << kept;
    if (kept != 0) {
      EXPECT_GT(keptBefore, 0u);
    }
  }
}

// The three failures are told apart by their messages: no mount table at all, a table without a
// cgroup mount, and a mount that is listed but cannot be read. The second has a tmpfs at
// /sys/fs/cgroup, so the type of the file system decides and not the path.
TEST(CheckCgroupMounted, SaysWhyNot) {
  struct Case {
    const char* name;
    void (*change)(const Tree&);
    const char* error;  // empty: mounted and readable
  } cases[] = {
      {"hybrid", [](const Tree&) {}, ""},
      {"no cgroup mount",
       [](const Tree& t) { t.Write("proc/self/mountinfo", "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"); },
       "no cgroup file system is mounted (none in "},
      {"mounted but not readable", [](const Tree& t) { fs::remove_all(t.Path("sys/fs/cgroup")); },
       "no cgroup file system can be read: "},
      {"no mount table", [](const Tree& t) { fs::remove(t.Path("proc/self/mountinfo")); },
       "/proc/self/mountinfo: no such file or directory"},
  };
  for (const Case& c : cases) {
    Tree tree("hybrid");
    c.change(tree);
    errors::Result<void> got = CheckCgroupMounted(tree.Root());
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.name << ": " << got.error().Text();
    // Opening a reader has to fail under the same conditions, so a host without usable cgroups is
    // noticed at the start and not at the first reading.
    EXPECT_FALSE(Reader::Open(ReaderOptions{.root = tree.Root()})) << c.name;
  }
}

}  // namespace
}  // namespace corvath::metrics::kernel
