/*
 * Reports the process's own CPU time, memory, start time, open descriptors and limits, read from
 * Linux's /proc and getrlimit. The constructor fetches what is kept between scrapes, such as the
 * tick rate, page size and boot time, and opens the directory that CountOpenFds rewinds; Collect
 * then reads the current values. A failed read shows in the helper's return value, and Collect
 * leaves out the samples that depend on it.
 */
#include "pkg/prometheus/process_collector.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace corvath::prometheus {
namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses; numbered as in proc(5), so the first one
// is field 3 (state).
struct Stat {
  double utimeTicks = 0, stimeTicks = 0, startTicks = 0, vsize = 0, rssPages = 0;
};

// Reads into a buffer on the stack: the line is a few hundred bytes.
bool ReadStat(Stat& out) {
  char buf[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // One byte is held back for the terminator written below; a read interrupted by a signal is
    // tried again.
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The last ')' ends the command name even when the name contains one: in "7 (a) b) S 1" the scan
  // goes on from " S 1".
  char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field <= 24; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    char* end = p;
    // Fields 3 to 13 are stepped over as text, since the state is a letter; from 14 on each must
    // parse as a number, or the whole read fails.
    if (field >= 14) {
      const double v = std::strtod(p, &end);
      if (end == p) return false;
      switch (field) {
        case 14: out.utimeTicks = v; break;
        case 15: out.stimeTicks = v; break;
        case 22: out.startTicks = v; break;
        case 23: out.vsize = v; break;
        case 24: out.rssPages = v; break;
        default: break;
      }
    } else {
      while (*end != ' ' && *end != '\0') ++end;
    }
    p = end;
  }
  return true;
}

// The boot time from /proc/stat's btime line; NaN when absent.
double ReadBootTime() {
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return std::numeric_limits<double>::quiet_NaN();
  char line[4096];
  double boot = std::numeric_limits<double>::quiet_NaN();
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "btime ", 6) == 0) {
      boot = std::strtod(line + 6, nullptr);
      break;
    }
  }
  std::fclose(f);
  return boot;
}

// An unlimited resource reads as the largest unsigned 64-bit number, as the
// client libraries report it.
double LimitValue(rlim_t v) {
  // A double has 53 bits of precision, so the conversion rounds 2^64-1 up to 2^64.
  return v == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<uint64_t>::max()) : static_cast<double>(v);
}

bool SoftLimit(int resource, double& out) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0) return false;
  out = LimitValue(lim.rlim_cur);
  return true;
}

// getdents64's record header; glibc declares no type for it.
struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

}  // namespace

ProcessCollector::ProcessCollector()
    : cpu_(NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {})),
      resident_(NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {})),
      virtual_(NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {})),
      virtualMax_(NewDesc("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", {})),
      openFds_(NewDesc("process_open_fds", "Number of open file descriptors.", {})),
      maxFds_(NewDesc("process_max_fds", "Maximum number of open file descriptors.", {})),
      startTime_(NewDesc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {})),
      ticksPerSecond_(::sysconf(_SC_CLK_TCK)),
      pageSize_(::sysconf(_SC_PAGESIZE)),
      bootTime_(ReadBootTime()),
      fdDir_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

void ProcessCollector::Describe(DescSink& sink) {
  for (const auto& d : {cpu_, resident_, virtual_, virtualMax_, openFds_, maxFds_, startTime_}) sink.Send(d);
}

long ProcessCollector::CountOpenFds() {
  std::lock_guard lock(fdDirMu_);
  // The previous count left the offset at the end of the directory; without the rewind the next
  // one would find no entries.
  if (!fdDir_.Valid() || ::lseek(fdDir_.Get(), 0, SEEK_SET) != 0) return -1;
  alignas(LinuxDirent64) char buf[4096];
  long count = 0;
  while (true) {
    const long n = ::syscall(SYS_getdents64, fdDir_.Get(), buf, sizeof buf);
    // A failure part way through discards the partial count instead of reporting too low a number.
    if (n < 0) return -1;
    if (n == 0) return count;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + at);
      // Leaves out "." and ".."; the other entries are named by descriptor number.
      if (entry->name[0] != '.') ++count;
      // Records vary in length with the name, so reclen, not sizeof, leads to the next one.
      at += entry->reclen;
    }
  }
}

void ProcessCollector::Collect(const GatherContext&, SampleSink& sink) {
  auto send = [&sink](const DescPtr& desc, ValueType type, double value) {
    sink.Send(MetricSample{desc, type, value, {}});
  };
  if (Stat st; ReadStat(st)) {
    const double ticks = static_cast<double>(ticksPerSecond_);
    // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds.
    send(cpu_, ValueType::Counter, (st.utimeTicks + st.stimeTicks) / ticks);
    send(resident_, ValueType::Gauge, st.rssPages * static_cast<double>(pageSize_));
    send(virtual_, ValueType::Gauge, st.vsize);
    // The start is given in ticks since boot, so it takes the boot time to make an epoch time of
    // it: 1000 + 500 / 100 = 1005.
    if (!std::isnan(bootTime_)) send(startTime_, ValueType::Gauge, bootTime_ + st.startTicks / ticks);
  }
  if (double v; SoftLimit(RLIMIT_AS, v)) send(virtualMax_, ValueType::Gauge, v);
  if (long n = CountOpenFds(); n >= 0) send(openFds_, ValueType::Gauge, static_cast<double>(n));
  if (double v; SoftLimit(RLIMIT_NOFILE, v)) send(maxFds_, ValueType::Gauge, v);
}

}  // namespace corvath::prometheus
