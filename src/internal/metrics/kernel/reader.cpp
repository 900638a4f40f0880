#include "internal/metrics/kernel/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

namespace corvath::metrics::kernel {
namespace {

constexpr unsigned kUnified = 0;

// Every file read, v1 before v2 so that a hybrid host's v1 controllers give
// the values they account for; a fallback is opened only when the file
// before it is missing.
struct StatisticsFile {
  unsigned controller;  // kUnified for the v2 hierarchy
  const char* name;
  FileParser parse;
  bool fallback = false;
  // A v2 file left unread when the container's v1 directories of these
  // controllers are open: they report all it would.
  unsigned coveredBy = 0;
};
constexpr StatisticsFile kFiles[] = {
    {kMemory, "memory.usage_in_bytes", ParseMemoryUsage},
    {kMemory, "memory.limit_in_bytes", ParseMemoryLimit},
    {kMemory, "memory.stat", ParseMemoryStat},
    {kMemory, "memory.oom_control", ParseOomControl},
    {kCpuacct, "cpuacct.usage", ParseCpuacctUsage},
    {kCpuacct, "cpuacct.usage_sys", ParseCpuacctUsageSys},
    {kCpuacct, "cpuacct.stat", ParseCpuacctStat, true},
    {kCpu, "cpu.stat", ParseCpuStat},
    {kPids, "pids.current", ParsePidsCurrent},
    {kBlkio, "blkio.throttle.io_service_bytes_recursive", ParseBlkio},
    {kBlkio, "blkio.throttle.io_service_bytes", ParseBlkio, true},
    {kUnified, "memory.current", ParseMemoryUsage, false, kMemory},
    {kUnified, "memory.max", ParseMemoryLimit, false, kMemory},
    {kUnified, "memory.stat", ParseMemoryStat, false, kMemory},
    {kUnified, "memory.swap.current", ParseSwapCurrent, false, kMemory},
    {kUnified, "memory.events", ParseMemoryEvents, false, kMemory},
    {kUnified, "cpu.stat", ParseCpuStat, false, kCpu | kCpuacct},
    {kUnified, "pids.current", ParsePidsCurrent, false, kPids},
    {kUnified, "io.stat", ParseIoStat, false, kBlkio},
    {kUnified, "cpu.pressure", ParseCpuPressure},
    {kUnified, "memory.pressure", ParseMemoryPressure},
    {kUnified, "io.pressure", ParseIoPressure},
};

constexpr std::size_t kMaxDeviceNames = 4096;

std::string Join(const std::string& root, std::string_view absolute) {
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path.append(absolute);
  return path;
}

// What the process's or cgroup's going away looks like to open and read.
bool Vanished(int err) { return err == ENOENT || err == ESRCH || err == ENODEV; }

bool SafeCgroupPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const size_t slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    if (c.empty() || c == "." || c == "..") return false;
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  return true;
}

// The engine reports the cgroup the main process is in now, and root (or a
// rootless user, in their own subtree) can move it into another container's
// or a host service's. The container's own is the deepest cgroup named for
// it (libpod-<id>, libpod-<id>.scope, libpod-payload-<id>); below it are its
// children. Empty when none is.
std::string_view OwnCgroup(std::string_view path, std::string_view id) {
  std::string_view own;
  for (size_t end = 0; end < path.size();) {
    const size_t start = end + 1;
    end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c.ends_with(".scope")) c.remove_suffix(6);
    if (!id.empty() && c.size() > id.size() && c.ends_with(id) && c[c.size() - id.size() - 1] == '-') {
      own = path.substr(0, end);
    }
  }
  return own;
}

std::string CapText(std::size_t bytes) {
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

struct Reader::Mount {
  CgroupMount where;
  files::Descriptor dir;
};

struct Reader::Kept {
  pid_t pid = 0;
  std::string cgroupPath;
  // The process, to tell cheaply whether it has ended; where there are no
  // process descriptors, its cgroup file is read again instead.
  files::Descriptor pidfd;
  files::Descriptor procCgroup;
  files::Descriptor netDev;
  struct File {
    const StatisticsFile* kind;
    files::Descriptor fd;
  };
  std::vector<File> files;
  bool seen = false;

  std::size_t Descriptors() const { return 1 + (pidfd.Valid() ? 1 : 0) + (procCgroup.Valid() ? 1 : 0) + files.size(); }
};

namespace {

// The check the container's main process must pass before and after its
// files are read: alive, and in the container's cgroup in some hierarchy.
// A PID reused by another process fails it.
struct Check {
  bool passed = false;
  std::string goneReason;
  std::vector<Membership> memberships;
};

Check CheckProcess(int procCgroup, const Target& target, char* buffer, std::size_t cap) {
  Check check;
  const ReadResult r = ReadAtStart(procCgroup, buffer, cap);
  if (r.error != 0) {
    check.goneReason = fmt::format("process {}: {}", target.pid, errors::ErrnoText(r.error));
    return check;
  }
  check.memberships = ParseProcCgroup(r.text);
  for (const Membership& m : check.memberships) {
    if (WithinCgroup(m.path, target.cgroupPath)) check.passed = true;
  }
  if (!check.passed) check.goneReason = fmt::format("process {} is not in cgroup {}", target.pid, target.cgroupPath);
  return check;
}

// Whether the process is still there: by its process descriptor, else by
// its cgroup file.
Check StillThere(const Reader::Kept& kept, const Target& target, char* buffer, std::size_t cap);

}  // namespace

errors::Result<void> CheckCgroupMounted(const std::string& root) {
  const std::string mountInfo = Join(root, "/proc/self/mountinfo");
  errors::Result<std::string> text = files::ReadWholeFile(mountInfo, {.maxBytes = std::size_t{4} << 20});
  if (!text) return errors::Fail(text.error());
  const std::vector<CgroupMount> mounts = ParseMountInfo(*text);
  if (mounts.empty()) return errors::Fail(fmt::format("no cgroup file system is mounted (none in {})", mountInfo));
  std::string reason;
  for (const CgroupMount& m : mounts) {
    const std::string procs = Join(root, m.point) + "/cgroup.procs";
    files::Descriptor fd(::open(procs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Valid()) return {};
    if (reason.empty()) reason = fmt::format("{}: {}", procs, errors::ErrnoText(errno));
  }
  return errors::Fail(fmt::format("no cgroup file system can be read: {}", reason));
}

// Process descriptors name the host's processes, not a fixture tree's.
Reader::Reader(ReaderOptions options)
    : options_(std::move(options)),
      processDescriptors_(options_.root == "/") {}

Reader::~Reader() = default;

errors::Result<std::unique_ptr<Reader>> Reader::Open(ReaderOptions options) {
  if (errors::Result<void> mounted = CheckCgroupMounted(options.root); !mounted) {
    return errors::Fail(mounted.error());
  }
  if (options.resolve == Resolve::kBest && !HaveOpenat2()) options.resolve = Resolve::kComponent;
  std::unique_ptr<Reader> reader(new Reader(std::move(options)));
  const std::string& root = reader->options_.root;
  errors::Result<std::string> mountInfo =
      files::ReadWholeFile(Join(root, "/proc/self/mountinfo"), {.maxBytes = std::size_t{4} << 20});
  if (!mountInfo) return errors::Fail(mountInfo.error());
  for (CgroupMount& m : ParseMountInfo(*mountInfo)) {
    const std::string point = Join(root, m.point);
    files::Descriptor dir(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) reader->mounts_.push_back(Mount{std::move(m), std::move(dir)});
  }
  const std::string proc = Join(root, "/proc");
  reader->proc_ = files::Descriptor(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reader->proc_.Valid()) return errors::Fail(fmt::format("open {}: {}", proc, errors::ErrnoText(errno)));
  const std::string block = Join(root, "/sys/dev/block");
  reader->sys_ = files::Descriptor(::open(block.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (errors::Result<std::string> meminfo = files::ReadWholeFile(Join(root, "/proc/meminfo")); meminfo) {
    reader->context_.hostMemoryBytes = ParseMemTotal(*meminfo).value_or(0);
  }
  reader->context_.ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  return reader;
}

namespace {

// Each reading thread's own buffer, so that readings of different containers
// run at once; grown to the largest cap asked for.
char* ThreadBuffer(std::size_t bytes) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t size = 0;
  if (size < bytes) {
    buffer.reset(new char[bytes]);  // left uninitialised: only what is read is touched
    size = bytes;
  }
  return buffer.get();
}

}  // namespace

// The files are read without the lock, so that containers are read at once
// from several threads; the lock covers what the readings share: the kept
// descriptors' table and the device names.
errors::Result<Reading> Reader::Read(const Target& target) {
  Reading reading;
  if (target.cgroupPath.empty()) {
    reading.goneReason = "no cgroup";
    return reading;
  }
  if (target.pid <= 0 || !SafeCgroupPath(target.cgroupPath)) {
    return errors::Fail(fmt::format("container {}: no usable process {} and cgroup {:?}", target.id, target.pid,
                                    target.cgroupPath));
  }
  const std::string_view own = OwnCgroup(target.cgroupPath, target.id);
  if (own.empty()) {
    reading.goneReason = fmt::format("cgroup {} is not named for container {}", target.cgroupPath, target.id);
    return reading;
  }
  if (own.size() < target.cgroupPath.size()) return Read({target.id, target.pid, std::string(own)});
  char* buffer = ThreadBuffer(options_.maxFileBytes + 1);

  std::shared_ptr<Kept> kept = FindKept(target);
  const bool fresh = kept == nullptr;
  if (fresh) {
    kept = std::make_shared<Kept>();
    errors::Result<bool> opened = OpenContainer(target, *kept, reading, buffer);
    if (!opened) return errors::Fail(opened.error());
    if (!*opened) return reading;
  }

  bool read = ReadFiles(*kept, target, reading, buffer);
  // The process may have ended before or while its files were read; what
  // was read may then be an emptied cgroup's. One check after the reading
  // covers both.
  if (read) {
    if (Check after = StillThere(*kept, target, buffer, options_.maxFileBytes); !after.passed) {
      reading.goneReason = std::move(after.goneReason);
      reading.statistics = {};
      read = false;
    }
  }

  Settle(target, std::move(kept), fresh, read, reading);
  return reading;
}

std::shared_ptr<Reader::Kept> Reader::FindKept(const Target& target) {
  std::lock_guard lock(mu_);
  auto found = kept_.find(target.id);
  if (found == kept_.end()) return nullptr;
  if (found->second->pid == target.pid && found->second->cgroupPath == target.cgroupPath) return found->second;
  keptDescriptors_ -= found->second->Descriptors();
  kept_.erase(found);
  return nullptr;
}

void Reader::Settle(const Target& target, std::shared_ptr<Kept> kept, bool fresh, bool read, Reading& reading) {
  std::lock_guard lock(mu_);
  if (!read) {
    // Only what this reading found: another may have kept a newer one.
    if (auto found = kept_.find(target.id); !fresh && found != kept_.end() && found->second == kept) {
      keptDescriptors_ -= kept->Descriptors();
      kept_.erase(found);
    }
    return;
  }
  Complete(reading.statistics);
  if (reading.statistics.blockDevices) NameDevices(*reading.statistics.blockDevices);
  reading.read = true;

  kept->seen = true;
  if (fresh && !kept_.contains(target.id) &&
      keptDescriptors_ + kept->Descriptors() <= options_.maxKeptDescriptors) {
    keptDescriptors_ += kept->Descriptors();
    kept_.emplace(target.id, std::move(kept));
  }
}

bool Reader::ReadFiles(const Kept& kept, const Target& target, Reading& reading, char* buffer) {
  Statistics& stats = reading.statistics;
  for (const Kept::File& file : kept.files) {
    const ReadResult r = ReadAtStart(file.fd.Get(), buffer, options_.maxFileBytes, Whole::kShortReadEnds);
    if (Vanished(r.error)) {
      reading.goneReason =
          fmt::format("cgroup {}: {}: {}", target.cgroupPath, file.kind->name, errors::ErrnoText(r.error));
      reading.statistics = {};
      return false;
    }
    if (r.error == EFBIG) {
      reading.problems.push_back(fmt::format("{}: larger than {}", file.kind->name, CapText(options_.maxFileBytes)));
    } else if (r.error != 0) {
      reading.problems.push_back(fmt::format("{}: {}", file.kind->name, errors::ErrnoText(r.error)));
    } else {
      file.kind->parse(r.text, context_, stats);
    }
  }
  if (kept.netDev.Valid()) {
    const ReadResult r = ReadAtStart(kept.netDev.Get(), buffer, options_.maxFileBytes);
    if (r.error == 0) {
      stats.interfaces = ParseNetDev(r.text);
    } else if (!Vanished(r.error)) {
      reading.problems.push_back(fmt::format("net/dev: {}", errors::ErrnoText(r.error)));
    }
  }
  return true;
}

errors::Result<bool> Reader::OpenContainer(const Target& target, Kept& kept, Reading& reading, char* buffer) {
  kept.pid = target.pid;
  kept.cgroupPath = target.cgroupPath;
  std::vector<Membership> memberships;
  if (auto opened = OpenProcess(target, kept, reading, memberships, buffer); !opened || !*opened) return opened;
  CgroupDirs dirs;
  if (auto opened = OpenCgroupDirs(target, memberships, reading, dirs); !opened || !*opened) return opened;
  if (auto opened = OpenFiles(target, dirs, kept, reading); !opened) return errors::Fail(opened.error());
  return true;
}

errors::Result<bool> Reader::OpenProcess(const Target& target, Kept& kept, Reading& reading,
                                         std::vector<Membership>& memberships, char* buffer) {
  // Taken before the PID is checked, so that it is the checked process's.
  if (processDescriptors_.load(std::memory_order_relaxed)) {
    kept.pidfd = files::Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, target.pid, 0)));
    if (!kept.pidfd.Valid() && errno == ESRCH) {
      reading.goneReason = fmt::format("process {}: {}", target.pid, errors::ErrnoText(ESRCH));
      return false;
    }
    if (!kept.pidfd.Valid()) processDescriptors_.store(false, std::memory_order_relaxed);
  }
  const Opened procDir = OpenBeneath(proc_.Get(), std::to_string(target.pid), true, options_.resolve);
  if (!procDir.fd.Valid()) {
    if (!Vanished(procDir.error)) {
      return errors::Fail(fmt::format("open /proc/{}: {}", target.pid, errors::ErrnoText(procDir.error)));
    }
    reading.goneReason = fmt::format("process {}: {}", target.pid, errors::ErrnoText(procDir.error));
    return false;
  }
  // Both through the process's own directory: if the PID is reused later,
  // these still belong to the process that was checked (or fail).
  Opened cgroup = OpenBeneath(procDir.fd.Get(), "cgroup", false, options_.resolve);
  if (!cgroup.fd.Valid()) {
    if (!Vanished(cgroup.error)) {
      return errors::Fail(fmt::format("open /proc/{}/cgroup: {}", target.pid, errors::ErrnoText(cgroup.error)));
    }
    reading.goneReason = fmt::format("process {}: {}", target.pid, errors::ErrnoText(cgroup.error));
    return false;
  }
  kept.procCgroup = std::move(cgroup.fd);
  Check check = CheckProcess(kept.procCgroup.Get(), target, buffer, options_.maxFileBytes);
  if (!check.passed) {
    reading.goneReason = std::move(check.goneReason);
    return false;
  }
  if (kept.pidfd.Valid()) kept.procCgroup.Reset();
  if (Opened net = OpenBeneath(procDir.fd.Get(), "net/dev", false, options_.resolve); net.fd.Valid()) {
    kept.netDev = std::move(net.fd);
  } else if (!Vanished(net.error)) {
    reading.problems.push_back(fmt::format("/proc/{}/net/dev: {}", target.pid, errors::ErrnoText(net.error)));
  }
  memberships = std::move(check.memberships);
  return true;
}

errors::Result<bool> Reader::OpenCgroupDirs(const Target& target, const std::vector<Membership>& memberships,
                                            Reading& reading, CgroupDirs& dirs) {
  // The container's directory in each mounted hierarchy the process is in it.
  for (const Mount& mount : mounts_) {
    bool member = false;
    for (const Membership& m : memberships) {
      const bool same = mount.where.unified ? m.unified : (m.controllers & mount.where.controllers) != 0;
      if (same && WithinCgroup(m.path, target.cgroupPath)) member = true;
    }
    if (!member) continue;
    if (!WithinCgroup(target.cgroupPath, mount.where.root) || target.cgroupPath.size() <= mount.where.root.size()) {
      return errors::Fail(fmt::format("cgroup {} is outside the hierarchy mounted at {}", target.cgroupPath,
                                      mount.where.point));
    }
    std::string_view relative = target.cgroupPath;
    relative.remove_prefix(mount.where.root == "/" ? 1 : mount.where.root.size() + 1);
    Opened dir = OpenBeneath(mount.dir.Get(), relative, true, options_.resolve);
    if (!dir.fd.Valid() && Vanished(dir.error)) {
      reading.goneReason = fmt::format("cgroup {}: {}", target.cgroupPath, errors::ErrnoText(dir.error));
      return false;
    }
    if (!dir.fd.Valid()) {
      return errors::Fail(fmt::format("open cgroup {} under {}: {}", target.cgroupPath, mount.where.point,
                                      errors::ErrnoText(dir.error)));
    }
    dirs.emplace_back(&mount, std::move(dir.fd));
  }
  return true;
}

errors::Result<> Reader::OpenFiles(const Target& target, const CgroupDirs& dirs, Kept& kept, Reading& reading) {
  unsigned v1Open = 0;
  for (const auto& [mount, dir] : dirs) v1Open |= mount->where.controllers;
  bool previousOpened = false;
  for (const StatisticsFile& wanted : kFiles) {
    if (wanted.fallback && previousOpened) continue;
    if (wanted.coveredBy != 0 && (v1Open & wanted.coveredBy) == wanted.coveredBy) continue;
    previousOpened = false;
    for (const auto& [mount, dir] : dirs) {
      const bool serves =
          wanted.controller == kUnified ? mount->where.unified : (mount->where.controllers & wanted.controller) != 0;
      if (!serves) continue;
      Opened file = OpenBeneath(dir.Get(), wanted.name, false, options_.resolve);
      if (file.fd.Valid()) {
        kept.files.push_back(Kept::File{&wanted, std::move(file.fd)});
        previousOpened = true;
      } else if (file.error == ELOOP) {
        return errors::Fail(fmt::format("open {}/{}: {}", target.cgroupPath, wanted.name, errors::ErrnoText(file.error)));
      } else if (file.error != ENOENT) {
        reading.problems.push_back(fmt::format("{}: {}", wanted.name, errors::ErrnoText(file.error)));
      }
      break;
    }
  }
  return {};
}

namespace {

Check StillThere(const Reader::Kept& kept, const Target& target, char* buffer, std::size_t cap) {
  if (!kept.pidfd.Valid()) return CheckProcess(kept.procCgroup.Get(), target, buffer, cap);
  pollfd p{kept.pidfd.Get(), POLLIN, 0};
  Check check;
  // Readable once the process has ended.
  if (::poll(&p, 1, 0) == 0) {
    check.passed = true;
  } else {
    check.goneReason = fmt::format("process {} has ended", target.pid);
  }
  return check;
}

}  // namespace

void Reader::NameDevices(std::vector<BlockDevice>& devices) {
  for (BlockDevice& d : devices) d.name = DeviceName(d.name);
}

namespace {

// Only "MAJ:MIN" is looked up, so that a cgroup file's text never becomes
// some other path under /sys/dev/block.
bool DeviceNumber(std::string_view number) {
  const size_t colon = number.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == number.size()) return false;
  for (size_t i = 0; i < number.size(); ++i) {
    if (i != colon && (number[i] < '0' || number[i] > '9')) return false;
  }
  return true;
}

// DEVNAME of a device's uevent text: the kernel's name, as under /dev (it
// may hold a '/', which the name of the directory in /sys cannot).
std::optional<std::string_view> DevName(std::string_view uevent) {
  constexpr std::string_view kKey = "DEVNAME=";
  while (!uevent.empty()) {
    const size_t end = uevent.find('\n');
    std::string_view line = uevent.substr(0, end);
    uevent.remove_prefix(end == std::string_view::npos ? uevent.size() : end + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    bool printable = !line.empty();
    for (char c : line) printable = printable && c > ' ' && c < 0x7f;
    if (printable) return line;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// DEVNAME of /sys/dev/block/MAJ:MIN/uevent, else the number itself. The
// MAJ:MIN entry is the kernel's own link into /sys/devices, so it is followed.
std::string Reader::DeviceName(const std::string& number) {
  if (auto found = deviceNames_.find(number); found != deviceNames_.end()) return found->second;
  std::string name = number;
  if (sys_.Valid() && DeviceNumber(number)) {
    const std::string uevent = number + "/uevent";
    files::Descriptor fd(::openat(sys_.Get(), uevent.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Valid()) {
      std::array<char, 4096> text;
      const ReadResult r = ReadAtStart(fd.Get(), text.data(), text.size() - 1);
      if (r.error == 0) {
        if (std::optional<std::string_view> devName = DevName(r.text)) name = std::string(*devName);
      }
    }
  }
  if (deviceNames_.size() >= kMaxDeviceNames) deviceNames_.clear();
  deviceNames_.emplace(number, name);
  return name;
}

void Reader::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  ForgetLocked(id);
}

void Reader::ForgetLocked(const std::string& id) {
  auto found = kept_.find(id);
  if (found == kept_.end()) return;
  keptDescriptors_ -= found->second->Descriptors();
  kept_.erase(found);
}

void Reader::Sweep() {
  std::lock_guard lock(mu_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (!it->second->seen) {
      keptDescriptors_ -= it->second->Descriptors();
      it = kept_.erase(it);
    } else {
      it->second->seen = false;
      ++it;
    }
  }
}

std::size_t Reader::KeptDescriptors() const {
  std::lock_guard lock(mu_);
  return keptDescriptors_;
}

}  // namespace corvath::metrics::kernel
