/*
 * Checks the parsers of kernel text on literal strings, without touching a file system. Parsers of
 * container figures write into a Statistics that can pass through several of them in turn, after
 * which Complete derives what needs more than one file; parsers of interfaces, mounts and process
 * tables return their result. A figure the text does not give stays an empty optional, so absence
 * and zero are told apart.
 */
#include "internal/metrics/kernel/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace corvath::metrics::kernel {
namespace {

// Fixed host facts, so that expected values do not depend on the machine running the tests: 8 GiB
// stands in for a missing memory limit, and at 100 ticks a second 30 ticks are 0.3 s.
const ParseContext kContext{.hostMemoryBytes = uint64_t{8} << 30, .ticksPerSecond = 100};

// Only the total field counts, in microseconds: 1500000 becomes 1.5 s. The some and full lines are
// independent, so a bad total on the first still lets the second through, even when the text ends
// without a newline.
TEST(Pressure, SomeIsWaitingFullIsStalledInSeconds) {
  struct Case {
    std::string text;
    std::optional<double> waiting, stalled;
  } cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=1500000\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=250\n",
       1.5, 0.00025},
      // Kernels before 5.13 have no "full" line for cpu.
      {"some avg10=1.00 avg60=0.00 avg300=0.00 total=42\n", 0.000042, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"some avg10=0.00 avg60=0.00 avg300=0.00\n", std::nullopt, std::nullopt},
      {"some avg10=0.00 total=x\nfull total=7", std::nullopt, 0.000007},
  };
  for (const Case& c : cases) {
    Statistics s;
    ParseCpuPressure(c.text, kContext, s);
    EXPECT_EQ(s.cpuPressure.waitingSeconds, c.waiting) << c.text;
    EXPECT_EQ(s.cpuPressure.stalledSeconds, c.stalled) << c.text;
    // CPU text must fill only the CPU pair, since the three pressure files share one format and
    // differ only in where their figures go.
    EXPECT_FALSE(s.ioPressure.waitingSeconds) << c.text;
  }
}

// Both spellings of no limit give the host's memory and set the flag. The v1 number is 2^63 less
// one 4096-byte page. Text that is not wholly a non-negative number leaves the limit empty and the
// flag unset, so a bad read does not pass for unlimited.
TEST(MemoryLimit, NoLimitIsTheHostsMemory) {
  struct Case {
    std::string text;
    std::optional<uint64_t> limit;
    bool unlimited;
  } cases[] = {
      {"max\n", uint64_t{8} << 30, true},
      {"9223372036854771712\n", uint64_t{8} << 30, true},  // v1 on 4 KiB pages
      {"67108864\n", 67108864, false},
      {"", std::nullopt, false},
      {"12k\n", std::nullopt, false},
      {"-1\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Statistics s;
    ParseMemoryLimit(c.text, kContext, s);
    EXPECT_EQ(s.memoryLimitBytes, c.limit) << c.text;
    EXPECT_EQ(s.memoryUnlimited, c.unlimited) << c.text;
  }
  Statistics unknownHost;
  ParseMemoryLimit("max\n", ParseContext{}, unknownHost);
  EXPECT_FALSE(unknownHost.memoryLimitBytes) << "no limit and no host memory is no figure, not 0";
}

// The v1 text has both plain and total_ lines, and the total_ ones must win because they include
// child cgroups. Working set is usage less inactive file pages: 1000 - 1200 would wrap around in
// unsigned arithmetic, so it stops at 0.
TEST(MemoryStat, SubtreeLinesWinAndWorkingSetNeverGoesBelowZero) {
  Statistics v1;
  ParseMemoryUsage("1000\n", kContext, v1);
  ParseMemoryStat("cache 10\nrss 20\ninactive_file 5\nswap 1\ntotal_cache 300\ntotal_rss 400\n"
                  "total_inactive_file 1200\ntotal_swap 7\n",
                  kContext, v1);
  Complete(v1);
  EXPECT_EQ(v1.memoryCacheBytes, 300u);
  EXPECT_EQ(v1.memoryRssBytes, 400u);
  EXPECT_EQ(v1.memorySwapBytes, 7u);
  EXPECT_EQ(v1.memoryWorkingSetBytes, 0u);

  // The v2 names map onto the same fields: file is the cache and anon the resident memory. Working
  // set is 1000 - 200 = 800, and swap stays empty because this text has no line for it.
  Statistics v2;
  ParseMemoryUsage("1000", kContext, v2);
  ParseMemoryStat("anon 600\nfile 300\ninactive_file 200\n", kContext, v2);
  Complete(v2);
  EXPECT_EQ(v2.memoryCacheBytes, 300u);
  EXPECT_EQ(v2.memoryRssBytes, 600u);
  EXPECT_EQ(v2.memoryWorkingSetBytes, 800u);
  EXPECT_FALSE(v2.memorySwapBytes);

  Statistics noStat;
  ParseMemoryUsage("1000", kContext, noStat);
  Complete(noStat);
  EXPECT_FALSE(noStat.memoryWorkingSetBytes) << "working set needs the inactive file pages";
}

// The first file to set a field wins. The v1 figures are 2500000000 ns = 2.5 s, 30 ticks = 0.3 s
// and 1500000000 ns = 1.5 s; the last call offers different values for fields already set, and an
// overwrite would show at once.
TEST(CpuStat, EarlierFilesKeepTheirValues) {
  Statistics s;
  ParseCpuacctUsage("2500000000\n", kContext, s);
  ParseCpuacctStat("user 10\nsystem 30\n", kContext, s);
  ParseCpuStat("nr_periods 10\nnr_throttled 4\nthrottled_time 1500000000\n", kContext, s);
  // What a hybrid host's unified cpu.stat adds after the v1 files.
  ParseCpuStat("usage_usec 9\nsystem_usec 9\nnr_periods 99\nthrottled_usec 99\n", kContext, s);
  EXPECT_EQ(s.cpuSeconds, 2.5);
  EXPECT_EQ(s.cpuSystemSeconds, 0.3);
  EXPECT_EQ(s.cpuPeriods, 10u);
  EXPECT_EQ(s.cpuThrottledPeriods, 4u);
  EXPECT_EQ(s.cpuThrottledSeconds, 1.5);
}

TEST(BlockFiles, DevicesAndSums) {
  Statistics v1;
  // The per-device Total and the closing Total are sums of other lines, so counting them would
  // double the figures. Device 8:16 has only a Write line and counts as 0 read, which gives sums
  // of 10 read and 20 + 5 = 25 written.
  ParseBlkio("8:0 Read 10\n8:0 Write 20\n8:0 Total 30\n8:16 Write 5\nTotal 35\n", kContext, v1);
  ASSERT_TRUE(v1.blockDevices);
  ASSERT_EQ(v1.blockDevices->size(), 2u);
  EXPECT_EQ((*v1.blockDevices)[0].name, "8:0");
  EXPECT_EQ((*v1.blockDevices)[1].writeBytes, 5u);
  EXPECT_EQ(SumDevices(*v1.blockDevices).readBytes, 10u);
  EXPECT_EQ(SumDevices(*v1.blockDevices).writeBytes, 25u);

  Statistics idle;
  ParseBlkio("Total 0\n", kContext, idle);
  ASSERT_TRUE(idle.blockDevices) << "an idle container reports no devices, which is not absence";
  EXPECT_TRUE(idle.blockDevices->empty());

  Statistics notBlkio;
  ParseBlkio("garbage\n", kContext, notBlkio);
  EXPECT_FALSE(notBlkio.blockDevices);

  // The second line has a colon but no counters, and is skipped without losing the device before
  // it.
  Statistics v2;
  ParseIoStat("8:16 rbytes=1459200 wbytes=314773504 rios=192 wios=353 dbytes=0 dios=0\nnot:a line\n", kContext, v2);
  ASSERT_TRUE(v2.blockDevices);
  ASSERT_EQ(v2.blockDevices->size(), 1u);
  EXPECT_EQ((*v2.blockDevices)[0].readBytes, 1459200u);
  EXPECT_EQ((*v2.blockDevices)[0].writeBytes, 314773504u);
}

// The first eight columns are received and the next eight transmitted; bytes, packets, errors and
// drops lead each group. The row for veth-a counts from 1 to 16, so a wrong column shows as a
// wrong number. It also has no space after the colon, and the row with too few columns is left
// out.
TEST(NetDev, EveryInterfaceButLoReceivedIsInput) {
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:     100       1    0    0    0     0          0         0      100       1    0    0    0     0  0 0\n"
      "  eth0:    3570      43    1    2    0     0          0         0      752      10    3    4    0     0  0 0\n"
      "veth-a:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      "  short: 1 2 3\n";
  std::optional<std::vector<Interface>> got = ParseNetDev(text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const Interface& eth0 = (*got)[0];
  EXPECT_EQ(eth0.name, "eth0");
  EXPECT_EQ(eth0.receiveBytes, 3570u);
  EXPECT_EQ(eth0.receivePackets, 43u);
  EXPECT_EQ(eth0.receiveErrors, 1u);
  EXPECT_EQ(eth0.receiveDropped, 2u);
  EXPECT_EQ(eth0.transmitBytes, 752u);
  EXPECT_EQ(eth0.transmitPackets, 10u);
  EXPECT_EQ(eth0.transmitErrors, 3u);
  EXPECT_EQ(eth0.transmitDropped, 4u);
  EXPECT_EQ((*got)[1].name, "veth-a");
  EXPECT_EQ((*got)[1].transmitBytes, 9u);
  // The sums show that lo stayed out: 3570 + 1 = 3571 bytes received, and 4 + 12 = 16 packets
  // dropped on transmit.
  const Interface sum = SumInterfaces(*got);
  EXPECT_EQ(sum.receiveBytes, 3571u);
  EXPECT_EQ(sum.transmitDropped, 16u);

  EXPECT_FALSE(ParseNetDev("")) << "an empty read is no interface list";
  EXPECT_FALSE(ParseNetDev("eth0: 1 2 3\n"));
}

// Besides the sysfs mount, the systemd hierarchy is dropped, because it carries a name and no
// controller to read figures from. The mount table writes a space in a path as octal \040, which
// has to be decoded before the path can be opened.
TEST(MountInfo, CgroupMountsOnly) {
  const std::string text =
      "25 30 0:23 / /sys rw - sysfs sysfs rw\n"
      "30 26 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
      "27 26 0:25 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n"
      "46 36 0:42 /machine.slice /srv/cg\\040root rw,relatime - cgroup2 cgroup2 rw,nsdelegate\n"
      "broken line\n";
  std::vector<CgroupMount> mounts = ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].point, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(mounts[0].controllers, unsigned{kCpu | kCpuacct});
  EXPECT_FALSE(mounts[0].unified);
  EXPECT_EQ(mounts[1].point, "/srv/cg root");
  EXPECT_EQ(mounts[1].root, "/machine.slice");
  EXPECT_TRUE(mounts[1].unified);
}

TEST(ProcCgroup, LinesAndContainment) {
  // A line splits at its first two colons only, since a cgroup path may itself contain colons, as
  // in /a/b/c:d. The empty controller list after 0: marks the unified hierarchy.
  std::vector<Membership> lines = ParseProcCgroup("3:cpu,cpuacct:/a/b\n1:name=systemd:/a/b\n0::/a/b/c:d\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].controllers, unsigned{kCpu | kCpuacct});
  EXPECT_TRUE(lines[1].unified);
  EXPECT_EQ(lines[1].path, "/a/b/c:d");

  // Containment goes by whole path components: /a/bc begins with /a/b as text but is a sibling. A
  // slash at the end of the cgroup makes no difference, and a parent is not within its child.
  struct Case {
    const char* path;
    const char* cgroup;
    bool within;
  } cases[] = {{"/a/b", "/a/b", true}, {"/a/b/container", "/a/b", true}, {"/a/bc", "/a/b", false},
               {"/a", "/a/b", false},  {"/a/b", "/a/b/", true},           {"/", "/a", false}};
  for (const Case& c : cases) EXPECT_EQ(WithinCgroup(c.path, c.cgroup), c.within) << c.path << " in " << c.cgroup;
}

TEST(MemInfo, TotalInBytes) {
  // The cast comes before the multiplication because the product, 25270333440, does not fit in 32
  // bits. A line without the kB unit is refused, as its scale would be unknown.
  EXPECT_EQ(ParseMemTotal("MemTotal:       24678060 kB\nMemFree: 1 kB\n"), uint64_t{24678060} * 1024);
  EXPECT_FALSE(ParseMemTotal("MemFree: 1 kB\n"));
  EXPECT_FALSE(ParseMemTotal("MemTotal: 12\n"));
}

}  // namespace
}  // namespace corvath::metrics::kernel
