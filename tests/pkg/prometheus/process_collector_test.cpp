// The process families against what the kernel says by other routes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/process_collector.h"

namespace corvath::prometheus {
namespace {

using ::testing::HasSubstr;

std::map<std::string, double> Values(ProcessCollector& c) {
  VectorSampleSink sink;
  c.Collect({}, sink);
  std::map<std::string, double> out;
  // Keyed by family name, which fits families with a single sample; a second one would overwrite
  // the first. Callers look names up with [], so a missing family reads as 0.
  for (const auto& s : sink.samples) out[s.desc->fqName] = s.value;
  return out;
}

double RusageSeconds() {
  rusage ru{};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &ru), 0);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  // User and system time are added, matching what process_cpu_seconds_total claims to count.
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// /proc/self/statm: total and resident pages.
std::pair<double, double> Statm() {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  in >> size >> resident;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // statm counts in pages, so both numbers are multiplied by the page size to get bytes.
  return {size * page, resident * page};
}

TEST(ProcessCollector, AnnouncesTheUsualFamiliesWithTheirTypesAndHelp) {
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<ProcessCollector>()));
  auto families = reg.Gather();
  ASSERT_TRUE(families) << families.error().Text();
  const std::string text = EncodeText(*families);
  // The first text runs on into the sample line, which shows that the counter is written without
  // labels.
  const char* headers[] = {
      "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
      "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ",
      "# HELP process_max_fds Maximum number of open file descriptors.\n# TYPE process_max_fds gauge\n",
      "# HELP process_open_fds Number of open file descriptors.\n# TYPE process_open_fds gauge\n",
      "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
      "# TYPE process_resident_memory_bytes gauge\n",
      "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
      "# TYPE process_start_time_seconds gauge\n",
      "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
      "# TYPE process_virtual_memory_bytes gauge\n",
      "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory available in bytes.\n"
      "# TYPE process_virtual_memory_max_bytes gauge\n",
  };
  for (const char* h : headers) EXPECT_THAT(text, HasSubstr(h));
  // Together with the loop above, this rules out a further family that is not listed.
  EXPECT_EQ(families->size(), std::size(headers));
}

TEST(ProcessCollector, CpuAndMemoryAgreeWithGetrusageAndStatm) {
  ProcessCollector c;
  // Enough CPU that the clock ticks the kernel counts in are a small error.
  volatile double sink = 0;
  const double start = RusageSeconds();
  while (RusageSeconds() - start < 0.3) {
    // Writing to a volatile keeps the compiler from removing the loop, which would then burn no
    // CPU time.
    for (int i = 0; i < 100000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  }
  // Readings before and after enclose the collector's own; the 0.05 s on each side allows for tick
  // rounding.
  const double before = RusageSeconds();
  auto v = Values(c);
  const double after = RusageSeconds();
  EXPECT_GE(v["process_cpu_seconds_total"], before - 0.05);
  EXPECT_LE(v["process_cpu_seconds_total"], after + 0.05);

  auto [size, resident] = Statm();
  // The two sources are read at different moments, so they may differ by up to 8 MiB.
  EXPECT_NEAR(v["process_virtual_memory_bytes"], size, 8 << 20);
  EXPECT_NEAR(v["process_resident_memory_bytes"], resident, 8 << 20);

  // 64 MiB touched shows in both.
  constexpr size_t kBlock = 64 << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Fresh memory counts as resident only once its pages are touched, so the block is written from
  // end to end.
  std::memset(block.get(), 1, kBlock);
  auto grown = Values(c);
  // 60 of the 64 MiB must show, which leaves 4 MiB for other changes between the two readings.
  EXPECT_GE(grown["process_virtual_memory_bytes"] - v["process_virtual_memory_bytes"], 60 << 20);
  EXPECT_GE(grown["process_resident_memory_bytes"] - v["process_resident_memory_bytes"], 60 << 20);
  // Reads the block after the second collection, so that the memory is still in use while it is
  // measured.
  EXPECT_EQ(block[kBlock - 1], 1);
}

TEST(ProcessCollector, DescriptorsAndLimitsFollowTheProcess) {
  ProcessCollector c;
  // Compared with later counts and not with a fixed number, since the descriptors open at the
  // start depend on how the test is run.
  const double open = Values(c)["process_open_fds"];
  std::vector<int> extra;
  for (int i = 0; i < 10; ++i) extra.push_back(::dup(2));
  EXPECT_EQ(Values(c)["process_open_fds"], open + 10);
  for (int fd : extra) ::close(fd);
  EXPECT_EQ(Values(c)["process_open_fds"], open);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lower = saved;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise the
  // soft one again below. The test needs a soft limit of at least 200 to begin with.
  lower.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  EXPECT_EQ(Values(c)["process_max_fds"], 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  rlimit as{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  // No limit is reported as 2^64 - 1, which rounds to 2^64 as a double; the literal here rounds in
  // the same way.
  const double expected = as.rlim_cur == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(as.rlim_cur);
  EXPECT_EQ(Values(c)["process_virtual_memory_max_bytes"], expected);
}

TEST(ProcessCollector, StartTimeIsThisProcessStart) {
  ProcessCollector c;
  const double start = Values(c)["process_start_time_seconds"];
  // time() cuts off the fraction of the second, so a process started within the current second can
  // appear up to one second ahead.
  const double now = static_cast<double>(std::time(nullptr));
  // This test binary started before the test and well within the run.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

}  // namespace
}  // namespace corvath::prometheus
