/*
 * Turns the text of cgroup and /proc files into numbers; it opens nothing itself. Small helpers
 * split text into lines and words, and the parsers built on them pick out the values of one file
 * format each. Those that take a Statistics fill only fields still unset, so the first file to
 * give a value wins and the order of the calls matters. Complete derives a value from two others
 * and has to come after the parsers that supply them.
 */
#include "internal/metrics/kernel/parse.h"

#include <charconv>
#include <utility>

namespace corvath::metrics::kernel {
namespace {

// Per second, divided by rather than multiplied with their inverse, which
// would round 5442578573 ns to 5.4425785730000005 s.
constexpr double kNanosecond = 1e9;
constexpr double kMicrosecond = 1e6;

// Calls f(line) for every line, the last one with or without its newline.
template <typename F>
void EachLine(std::string_view text, F&& f) {
  // "a\nb\n" gives "a" and "b" with no empty line after them; empty text gives no call at all,
  // while an empty line in the middle is passed on.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of s, taken off its front. A plain loop:
// find_first_of calls memchr once per character, the most of a reading's
// own CPU.
std::string_view NextWord(std::string_view& s) {
  // At the end of the line the word comes back empty, which is how the loops over words stop.
  // Words are views into the original text and copy nothing.
  size_t start = 0;
  while (start < s.size() && Blank(s[start])) ++start;
  size_t end = start;
  while (end < s.size() && !Blank(s[end])) ++end;
  std::string_view word = s.substr(start, end - start);
  s.remove_prefix(end);
  return word;
}

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole of s has to be the number: "12kB", "-1", "max", empty text and values beyond 64 bits
  // all give nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

template <typename T>
void Fill(std::optional<T>& field, std::optional<T> value) {
  // A value already there is kept, and a missing one changes nothing.
  if (!field && value) field = value;
}

void FillSeconds(std::optional<double>& field, std::optional<uint64_t> value, double perSecond) {
  if (!field && value) field = static_cast<double>(*value) / perSecond;
}

// "key value" lines, as memory.stat, cpu.stat and memory.events are.
template <typename F>
void EachKeyValue(std::string_view text, F&& f) {
  EachLine(text, [&](std::string_view line) {
    // Each NextWord takes its word off line, so the key must be read before the value. "oom_kill
    // 3" calls f with "oom_kill" and 3; a line whose second word is no number is skipped.
    std::string_view key = NextWord(line);
    std::optional<uint64_t> value = Number(NextWord(line));
    if (!key.empty() && value) f(key, *value);
  });
}

// The whole file is one number (trailing newline allowed).
std::optional<uint64_t> SingleNumber(std::string_view text) { return Number(Trim(text)); }

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 255. An incomplete
    // sequence is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // The kernel writes a space in a path as \040: 0 * 64 + 4 * 8 + 0 = 32.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

unsigned ControllerBit(std::string_view name) {
  if (name == "memory") return kMemory;
  if (name == "cpu") return kCpu;
  if (name == "cpuacct") return kCpuacct;
  if (name == "pids") return kPids;
  if (name == "blkio") return kBlkio;
  // An unknown name adds no bit, so ControllerList can be given mount options as they are:
  // "rw,memory" yields kMemory alone.
  return 0;
}

unsigned ControllerList(std::string_view list) {
  unsigned bits = 0;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    bits |= ControllerBit(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return bits;
}

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=123" (microseconds), and
// the same for "full". An empty file reports nothing.
void ParsePressure(std::string_view text, Pressure& out) {
  EachLine(text, [&](std::string_view line) {
    std::string_view kind = NextWord(line);
    // Points at the field this line fills; a line of another kind is skipped.
    std::optional<double>* field = kind == "some"   ? &out.waitingSeconds
                                   : kind == "full" ? &out.stalledSeconds
                                                    : nullptr;
    if (field == nullptr) return;
    for (std::string_view word = NextWord(line); !word.empty(); word = NextWord(line)) {
      // The averages are passed over. "total=2500000" becomes 2.5 seconds.
      if (word.starts_with("total=")) FillSeconds(*field, Number(word.substr(6)), kMicrosecond);
    }
  });
}

// Device names are made from "MAJ:MIN" of the kernel's lines; nothing else
// is accepted as one.
bool IsDeviceNumber(std::string_view s) {
  const size_t colon = s.find(':');
  // "8:16" passes; "Total" has no colon, and "8:" fails because Number refuses empty text.
  return colon != std::string_view::npos && Number(s.substr(0, colon)) && Number(s.substr(colon + 1));
}

// The reference holds until the next call that adds a device, since push_back may move the
// entries. The callers use it within one line of the file.
BlockDevice& DeviceEntry(std::vector<BlockDevice>& devices, std::string_view number) {
  for (BlockDevice& d : devices) {
    if (d.name == number) return d;
  }
  devices.push_back(BlockDevice{std::string(number), 0, 0});
  return devices.back();
}

}  // namespace

BlockTotals SumDevices(const std::vector<BlockDevice>& devices) {
  BlockTotals totals;
  for (const BlockDevice& d : devices) {
    totals.readBytes += d.readBytes;
    totals.writeBytes += d.writeBytes;
  }
  return totals;
}

Interface SumInterfaces(const std::vector<Interface>& interfaces) {
  Interface sum;
  for (const Interface& i : interfaces) {
    sum.receiveBytes += i.receiveBytes;
    sum.receivePackets += i.receivePackets;
    sum.receiveErrors += i.receiveErrors;
    sum.receiveDropped += i.receiveDropped;
    sum.transmitBytes += i.transmitBytes;
    sum.transmitPackets += i.transmitPackets;
    sum.transmitErrors += i.transmitErrors;
    sum.transmitDropped += i.transmitDropped;
  }
  return sum;
}

// "36 27 0:32 / /sys/fs/cgroup/memory rw,relatime shared:1 - cgroup cgroup rw,memory"
std::vector<CgroupMount> ParseMountInfo(std::string_view text) {
  std::vector<CgroupMount> mounts;
  EachLine(text, [&](std::string_view line) {
    // The number of optional fields such as "shared:1" varies, so the type is found by the
    // separator and not by counting words from the start.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    std::string_view head = line.substr(0, dash);
    std::string_view tail = line.substr(dash + 3);
    // The results are dropped on purpose; the calls move head on to the root and the mount point.
    NextWord(head);  // mount id
    NextWord(head);  // parent id
    NextWord(head);  // device
    std::string_view root = NextWord(head);
    std::string_view point = NextWord(head);
    std::string_view type = NextWord(tail);
    NextWord(tail);  // source
    std::string_view options = NextWord(tail);
    if (root.empty() || point.empty()) return;
    // Unescaped only after the line is split, as a space restored earlier would cut the path in
    // two. The mount point goes first here although the line has the root first.
    CgroupMount mount{Unescape(point), Unescape(root), false, 0};
    if (type == "cgroup2") {
      mount.unified = true;
    } else if (type == "cgroup") {
      mount.controllers = ControllerList(options);
      if (mount.controllers == 0) return;  // a named hierarchy, nothing to read
    } else {
      return;
    }
    mounts.push_back(std::move(mount));
  });
  return mounts;
}

// "4:memory:/libpod_parent/libpod-ID", "0::/libpod_parent/libpod-ID"
std::vector<Membership> ParseProcCgroup(std::string_view text) {
  std::vector<Membership> lines;
  EachLine(text, [&](std::string_view line) {
    const size_t first = line.find(':');
    if (first == std::string_view::npos) return;
    // Only the first two colons separate fields, so a path may contain colons of its own.
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') return;
    Membership m;
    m.path = std::string(path);
    // The v2 line has ID 0 and an empty controller list. A host that mounts both versions has such
    // a line beside its v1 lines, and all of them are kept.
    if (id == "0" && controllers.empty()) {
      m.unified = true;
    } else {
      m.controllers = ControllerList(controllers);
      // Hierarchies without a controller known here, such as "name=systemd", are left out.
      if (m.controllers == 0) return;
    }
    lines.push_back(std::move(m));
  });
  return lines;
}

bool WithinCgroup(std::string_view path, std::string_view cgroup) {
  while (cgroup.size() > 1 && cgroup.back() == '/') cgroup.remove_suffix(1);
  if (!path.starts_with(cgroup)) return false;
  // The root is a case of its own: it ends in the slash that the test below looks for after the
  // prefix. Equal lengths return here too, which keeps that index inside path.
  if (path.size() == cgroup.size() || cgroup == "/") return true;
  // "/a/b" is within "/a", but "/ab" is not, although it starts with the same text.
  return path[cgroup.size()] == '/';
}

std::optional<uint64_t> ParseMemTotal(std::string_view text) {
  std::optional<uint64_t> total;
  EachLine(text, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return;
    line.remove_prefix(9);
    std::optional<uint64_t> kib = Number(NextWord(line));
    // The unit has to be there as well: "MemTotal: 16 kB" gives 16384, and a line without "kB" is
    // ignored.
    if (kib && NextWord(line) == "kB") total = *kib * 1024;
  });
  return total;
}

void ParseMemoryUsage(std::string_view text, const ParseContext&, Statistics& out) {
  Fill(out.memoryUsageBytes, SingleNumber(text));
}

// v2 writes "max" for no limit; v1 the largest page count it can hold, which
// no machine has.
void ParseMemoryLimit(std::string_view text, const ParseContext& context, Statistics& out) {
  if (out.memoryLimitBytes) return;
  constexpr uint64_t kNoLimit = uint64_t{1} << 62;
  std::string_view value = Trim(text);
  // "max" becomes the threshold itself, so both versions go through the same branch below.
  std::optional<uint64_t> limit = value == "max" ? std::optional<uint64_t>(kNoLimit) : Number(value);
  if (!limit) return;
  // v1's value with 4 KiB pages is 9223372036854771712, well above 2^62 = 4611686018427387904.
  if (*limit >= kNoLimit) {
    // Without the host's memory there is no figure to give, so the limit stays unset and is not
    // marked as unlimited.
    if (context.hostMemoryBytes == 0) return;
    out.memoryLimitBytes = context.hostMemoryBytes;
    out.memoryUnlimited = true;
    return;
  }
  out.memoryLimitBytes = limit;
}

// v1 has a "total_" line for the whole subtree beside the cgroup's own one;
// the subtree's is what usage counts. v2's lines cover the subtree already.
void ParseMemoryStat(std::string_view text, const ParseContext&, Statistics& out) {
  // Values are gathered first and chosen after the last line, so the order of the lines in the
  // file does not matter.
  std::optional<uint64_t> inactiveFile, cache, rss, swap;
  std::optional<uint64_t> totalInactiveFile, totalCache, totalRss, totalSwap;
  std::optional<uint64_t> file, anon;
  EachKeyValue(text, [&](std::string_view key, uint64_t value) {
    // The number beside each key is its index in slots below; the two tables must be changed
    // together.
    static constexpr std::pair<std::string_view, int> kKeys[] = {
        {"inactive_file", 0}, {"cache", 1}, {"rss", 2}, {"swap", 3},        {"total_inactive_file", 4},
        {"total_cache", 5},   {"total_rss", 6}, {"total_swap", 7}, {"file", 8}, {"anon", 9}};
    std::optional<uint64_t>* slots[] = {&inactiveFile, &cache, &rss,  &swap, &totalInactiveFile,
                                        &totalCache,   &totalRss, &totalSwap, &file, &anon};
    for (const auto& [name, slot] : kKeys) {
      if (key == name) *slots[slot] = value;
    }
  });
  Fill(out.memoryInactiveFileBytes, totalInactiveFile ? totalInactiveFile : inactiveFile);
  // The subtree's value comes first, then the cgroup's own, then v2's name for it. With "cache 10"
  // and "total_cache 30" the result is 30; v2 has neither line and gives "file".
  Fill(out.memoryCacheBytes, totalCache ? totalCache : cache ? cache : file);
  Fill(out.memoryRssBytes, totalRss ? totalRss : rss ? rss : anon);
  // v2's memory.stat has no swap line, so there the value comes from ParseSwapCurrent.
  Fill(out.memorySwapBytes, totalSwap ? totalSwap : swap);
}

void ParseSwapCurrent(std::string_view text, const ParseContext&, Statistics& out) {
  Fill(out.memorySwapBytes, SingleNumber(text));
}

void ParseOomControl(std::string_view text, const ParseContext&, Statistics& out) {
  EachKeyValue(text, [&](std::string_view key, uint64_t value) {
    // The key is compared whole: "oom_kill_disable" in v1's file and "oom" in v2's are not this
    // count. The explicit optional is needed for Fill to deduce its type.
    if (key == "oom_kill") Fill(out.oomKills, std::optional<uint64_t>(value));
  });
}

void ParseMemoryEvents(std::string_view text, const ParseContext& context, Statistics& out) {
  // v2 uses the same "oom_kill" key, so the same parser serves.
  ParseOomControl(text, context, out);
}

// v1's cpu.stat counts throttling (time in ns); v2's also the usage (µs).
void ParseCpuStat(std::string_view text, const ParseContext&, Statistics& out) {
  EachKeyValue(text, [&](std::string_view key, uint64_t value) {
    // Fill deduces its type from both arguments, which a bare uint64_t would not allow.
    const std::optional<uint64_t> v = value;
    // The unit follows the key: usage_usec 2500000 and throttled_time 2500000000 both stand for
    // 2.5 seconds.
    if (key == "usage_usec") FillSeconds(out.cpuSeconds, v, kMicrosecond);
    else if (key == "system_usec") FillSeconds(out.cpuSystemSeconds, v, kMicrosecond);
    else if (key == "nr_periods") Fill(out.cpuPeriods, v);
    else if (key == "nr_throttled") Fill(out.cpuThrottledPeriods, v);
    else if (key == "throttled_usec") FillSeconds(out.cpuThrottledSeconds, v, kMicrosecond);
    else if (key == "throttled_time") FillSeconds(out.cpuThrottledSeconds, v, kNanosecond);
  });
}

void ParseCpuacctUsage(std::string_view text, const ParseContext&, Statistics& out) {
  FillSeconds(out.cpuSeconds, SingleNumber(text), kNanosecond);
}

void ParseCpuacctUsageSys(std::string_view text, const ParseContext&, Statistics& out) {
  FillSeconds(out.cpuSystemSeconds, SingleNumber(text), kNanosecond);
}

// Older kernels have no cpuacct.usage_sys, only ticks.
void ParseCpuacctStat(std::string_view text, const ParseContext& context, Statistics& out) {
  // Guards the division below. At 100 ticks per second, "system 250" is 2.5 seconds.
  if (context.ticksPerSecond <= 0) return;
  EachKeyValue(text, [&](std::string_view key, uint64_t value) {
    if (key == "system") {
      // Coarser than the nanoseconds of ParseCpuacctUsageSys, so it should be parsed after that
      // one; being first would make the ticks win.
      FillSeconds(out.cpuSystemSeconds, std::optional<uint64_t>(value), static_cast<double>(context.ticksPerSecond));
    }
  });
}

void ParsePidsCurrent(std::string_view text, const ParseContext&, Statistics& out) {
  Fill(out.pids, SingleNumber(text));
}

// "8:0 Read 4096" ... "8:0 Total 8192", then "Total 8192".
void ParseBlkio(std::string_view text, const ParseContext&, Statistics& out) {
  if (out.blockDevices) return;
  std::vector<BlockDevice> devices;
  // Tells a file without any I/O, which gives an empty list, from text in another form, which
  // leaves blockDevices unset for a later file to fill.
  bool recognised = false;
  EachLine(text, [&](std::string_view line) {
    std::string_view device = NextWord(line);
    std::string_view op = NextWord(line);
    std::optional<uint64_t> value = Number(NextWord(line));
    // On the closing "Total 8192" line the number is the second word, so it lands in op and value
    // is empty; the next test then leaves the line.
    if (device == "Total" && Number(op)) recognised = true;
    if (!value || !IsDeviceNumber(device)) return;
    recognised = true;
    // A device gets an entry only from its Read or Write line; "8:0 Total 8192" marks the file as
    // recognised and adds nothing.
    if (op == "Read") DeviceEntry(devices, device).readBytes = *value;
    else if (op == "Write") DeviceEntry(devices, device).writeBytes = *value;
  });
  if (recognised) out.blockDevices = std::move(devices);
}

// "8:16 rbytes=1459200 wbytes=314773504 rios=192 wios=353 dbytes=0 dios=0"
void ParseIoStat(std::string_view text, const ParseContext&, Statistics& out) {
  if (out.blockDevices) return;
  std::vector<BlockDevice> devices;
  EachLine(text, [&](std::string_view line) {
    std::string_view device = NextWord(line);
    if (!IsDeviceNumber(device)) return;
    // Made before the counts are read, so a device with neither of them is still listed with
    // zeros.
    BlockDevice& entry = DeviceEntry(devices, device);
    for (std::string_view word = NextWord(line); !word.empty(); word = NextWord(line)) {
      // A count that cannot be read becomes 0 and the device stays in the list.
      if (word.starts_with("rbytes=")) entry.readBytes = Number(word.substr(7)).value_or(0);
      else if (word.starts_with("wbytes=")) entry.writeBytes = Number(word.substr(7)).value_or(0);
    }
  });
  // Set even when no line named a device, so an empty file reports an empty list and not an unset
  // field.
  out.blockDevices = std::move(devices);
}

void ParseCpuPressure(std::string_view text, const ParseContext&, Statistics& out) {
  ParsePressure(text, out.cpuPressure);
}
void ParseMemoryPressure(std::string_view text, const ParseContext&, Statistics& out) {
  ParsePressure(text, out.memoryPressure);
}
void ParseIoPressure(std::string_view text, const ParseContext&, Statistics& out) {
  ParsePressure(text, out.ioPressure);
}

// Two header lines, then "  eth0: rbytes rpackets rerrs rdrop rfifo rframe
// rcompressed rmulticast tbytes tpackets terrs tdrop ...".
std::optional<std::vector<Interface>> ParseNetDev(std::string_view text) {
  // Text without the kernel's header gives nullopt, which keeps it apart from a table with no
  // interfaces to report, an empty list.
  if (!text.starts_with("Inter-|")) return std::nullopt;
  std::vector<Interface> interfaces;
  EachLine(text, [&](std::string_view line) {
    // Split at the colon and not at a blank, so "eth0:123" with no space after the name is read as
    // well.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) return;
    std::string_view name = Trim(line.substr(0, colon));
    // Loopback is left out, so SumInterfaces does not count it either.
    if (name.empty() || name == "lo") return;
    std::string_view rest = line.substr(colon + 1);
    // Eight receive columns, then eight transmit columns. If one is missing or is no number, the
    // interface is dropped rather than reported in part.
    uint64_t n[16];
    for (uint64_t& v : n) {
      std::optional<uint64_t> value = Number(NextWord(rest));
      if (!value) return;
      v = *value;
    }
    // Indexes 0 to 3 and 8 to 11 are bytes, packets, errors and drops of each direction; the
    // columns between them are not kept.
    interfaces.push_back(Interface{std::string(name), n[0], n[1], n[2], n[3], n[8], n[9], n[10], n[11]});
  });
  return interfaces;
}

void Complete(Statistics& out) {
  // Both inputs have to be known: without the inactive file pages, plain usage would pass for the
  // working set.
  if (out.memoryUsageBytes && out.memoryInactiveFileBytes && !out.memoryWorkingSetBytes) {
    const uint64_t usage = *out.memoryUsageBytes;
    const uint64_t inactive = *out.memoryInactiveFileBytes;
    // The two values come from separate files read at different moments, so inactive can exceed
    // usage, and the unsigned difference would wrap to a huge number. 100 and 30 give 70; 100 and
    // 120 give 0.
    out.memoryWorkingSetBytes = usage > inactive ? usage - inactive : 0;
  }
}

}  // namespace corvath::metrics::kernel
