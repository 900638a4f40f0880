#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/metrics/kernel/open.h"
#include "internal/metrics/kernel/parse.h"
#include "internal/metrics/kernel/statistics.h"
#include "pkg/errors/errors.h"
#include "pkg/files/files.h"

// Statistics of running containers read from their cgroups and from
// /proc/<pid>/net/dev, with the container's descriptors kept open between
// readings up to a bound.
namespace corvath::metrics::kernel {

// What the inspection of a running container says about it.
struct Target {
  std::string id;
  pid_t pid = 0;           // State.Pid
  std::string cgroupPath;  // State.CgroupPath
};

struct Reading {
  // False when the container's process or cgroup went away before or while
  // it was read (or the PID is now another process's): no statistics.
  bool read = false;
  std::string goneReason;  // for a debug line
  Statistics statistics;
  // Files that exist but could not be read (too large, denied): their
  // fields are absent.
  std::vector<std::string> problems;
};

struct ReaderOptions {
  // Prefix of /proc, /sys and of the mount points of /proc/self/mountinfo;
  // tests point it at a fixture tree.
  std::string root = "/";
  // Descriptors kept open across readings, all containers together. Past it
  // a container's files are opened by path at each reading.
  std::size_t maxKeptDescriptors = 0;
  std::size_t maxFileBytes = std::size_t{64} << 10;
  Resolve resolve = Resolve::kBest;
};

// Whether a cgroup file system is mounted where this process can read it;
// the error says why not.
[[nodiscard]] errors::Result<void> CheckCgroupMounted(const std::string& root = "/");

// One per process, shared by the scrapes and safe to read from several
// threads at once: a reading takes its lock only around the table of kept
// descriptors, for microseconds.
class Reader {
 public:
  // Reads the mount table and the host's memory once.
  [[nodiscard]] static errors::Result<std::unique_ptr<Reader>> Open(ReaderOptions options);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // An error is a fault worth a warning (a link where a cgroup should be, a
  // malformed target, a hierarchy outside the mounts); a container that went
  // away is a Reading with read false.
  [[nodiscard]] errors::Result<Reading> Read(const Target& target);

  // Closes what is kept for the container.
  void Forget(const std::string& id);
  // Forgets every container not read since the previous sweep.
  void Sweep();
  std::size_t KeptDescriptors() const;

  // Defined in reader.cpp; named here so that its helpers can take them.
  struct Mount;
  struct Kept;

 private:
  explicit Reader(ReaderOptions options);

  // False (with the reason in reading) when the process or cgroup is gone.
  // buffer holds maxFileBytes + 1 bytes.
  errors::Result<bool> OpenContainer(const Target& target, Kept& kept, Reading& reading, char* buffer);
  // Its steps: the process, checked to be the container's, and its cgroup
  // memberships; the container's directory in each hierarchy it is in; the
  // statistics files in them.
  using CgroupDirs = std::vector<std::pair<const Mount*, files::Descriptor>>;
  errors::Result<bool> OpenProcess(const Target& target, Kept& kept, Reading& reading,
                                   std::vector<Membership>& memberships, char* buffer);
  errors::Result<bool> OpenCgroupDirs(const Target& target, const std::vector<Membership>& memberships,
                                      Reading& reading, CgroupDirs& dirs);
  errors::Result<> OpenFiles(const Target& target, const CgroupDirs& dirs, Kept& kept, Reading& reading);
  // False (with the reason in reading) when the cgroup went away meanwhile.
  bool ReadFiles(const Kept& kept, const Target& target, Reading& reading, char* buffer);
  // The descriptors kept for target while they are still its process's;
  // others are dropped.
  std::shared_ptr<Kept> FindKept(const Target& target);
  // Completes a good reading and keeps fresh descriptors within the bound;
  // forgets those of a failed one.
  void Settle(const Target& target, std::shared_ptr<Kept> kept, bool fresh, bool read, Reading& reading);
  void ForgetLocked(const std::string& id);
  std::string DeviceName(const std::string& number);
  void NameDevices(std::vector<BlockDevice>& devices);

  ReaderOptions options_;
  ParseContext context_;
  files::Descriptor proc_;
  files::Descriptor sys_;
  std::vector<Mount> mounts_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Kept>> kept_;
  std::size_t keptDescriptors_ = 0;
  std::unordered_map<std::string, std::string> deviceNames_;
  std::atomic<bool> processDescriptors_;
};

}  // namespace corvath::metrics::kernel
