#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/kernel/statistics.h"

// Readers of the kernel's own text formats: pure functions of a file's
// content, so that every format has its table of cases.
namespace corvath::metrics::kernel {

// The controllers corvath reads, as a bit set.
enum Controller : unsigned {
  kMemory = 1u << 0,
  kCpu = 1u << 1,
  kCpuacct = 1u << 2,
  kPids = 1u << 3,
  kBlkio = 1u << 4,
};

// One cgroup file system from /proc/self/mountinfo.
struct CgroupMount {
  std::string point;  // where it is mounted, unescaped
  std::string root;   // the cgroup mounted there ("/" unless a subtree)
  bool unified = false;
  unsigned controllers = 0;  // v1 only
};
std::vector<CgroupMount> ParseMountInfo(std::string_view text);

// One line of /proc/<pid>/cgroup.
struct Membership {
  bool unified = false;      // "0::path"
  unsigned controllers = 0;  // of a v1 hierarchy
  std::string path;
};
std::vector<Membership> ParseProcCgroup(std::string_view text);

// True when path is cgroup or a cgroup beneath it.
bool WithinCgroup(std::string_view path, std::string_view cgroup);

// MemTotal of /proc/meminfo in bytes.
std::optional<uint64_t> ParseMemTotal(std::string_view text);

// What a statistics file's parser needs beside the text.
struct ParseContext {
  uint64_t hostMemoryBytes = 0;
  long ticksPerSecond = 100;
};

// The cgroup files, each into the fields it reports; a field already set by
// an earlier file keeps its value, so v1 files are read before v2 ones.
using FileParser = void (*)(std::string_view text, const ParseContext& context, Statistics& out);
void ParseMemoryUsage(std::string_view text, const ParseContext& context, Statistics& out);
void ParseMemoryLimit(std::string_view text, const ParseContext& context, Statistics& out);
void ParseMemoryStat(std::string_view text, const ParseContext& context, Statistics& out);
void ParseSwapCurrent(std::string_view text, const ParseContext& context, Statistics& out);
void ParseOomControl(std::string_view text, const ParseContext& context, Statistics& out);
void ParseMemoryEvents(std::string_view text, const ParseContext& context, Statistics& out);
void ParseCpuStat(std::string_view text, const ParseContext& context, Statistics& out);
void ParseCpuacctUsage(std::string_view text, const ParseContext& context, Statistics& out);
void ParseCpuacctUsageSys(std::string_view text, const ParseContext& context, Statistics& out);
void ParseCpuacctStat(std::string_view text, const ParseContext& context, Statistics& out);
void ParsePidsCurrent(std::string_view text, const ParseContext& context, Statistics& out);
void ParseBlkio(std::string_view text, const ParseContext& context, Statistics& out);
void ParseIoStat(std::string_view text, const ParseContext& context, Statistics& out);
void ParseCpuPressure(std::string_view text, const ParseContext& context, Statistics& out);
void ParseMemoryPressure(std::string_view text, const ParseContext& context, Statistics& out);
void ParseIoPressure(std::string_view text, const ParseContext& context, Statistics& out);

// Every interface of /proc/<pid>/net/dev but lo; nullopt when the text is
// not that file.
std::optional<std::vector<Interface>> ParseNetDev(std::string_view text);

// Working set from usage and inactive file pages, once every file is read.
void Complete(Statistics& out);

}  // namespace corvath::metrics::kernel
