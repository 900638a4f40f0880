/*
 * Plays an engine in memory: one Model, guarded by its mutex, holds the objects, counts what was
 * asked and says which reads fail. The sources from ModelSources build a new status from it under
 * that mutex at each read, while ScriptedFeed hands queued lines to whoever follows it and can end
 * or refuse the stream. The two aren't linked: a change to the model sends no event, so a test
 * changes the model, pushes a matching line, which EventLine can write, and calls Settle before it
 * looks at the result.
 */
#pragma once

// An engine held in a model that tests change step by step, read through
// the same seam as the tool and the REST service, and an event stream the
// tests script line by line.

#include <condition_variable>
#include <deque>
#include <fstream>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "internal/metrics/engine/engine.h"
#include "internal/metrics/watch/event_stream.h"

namespace corvath::metrics::watchtest {

// A stand-in for the tool: prints its arguments, then what script says.
inline std::string FakeTool(const std::string& dir, const std::string& script) {
  // The name is fixed, so a second call with the same directory replaces the script of the first.
  const std::string path = dir + "/podman";
  // The temporary stream is closed at the end of this statement. The script is therefore complete,
  // and no longer open for writing, when it is run; Linux refuses to execute a file that is open
  // for writing.
  std::ofstream(path) << "#!/bin/sh\necho \"args $*\"\n" << script << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// An empty podID means no pod. Any other value must be a key of Model::pods, because RecordOf
// looks the pod's name up there.
struct ModelContainer {
  std::string name, image, podID;
  bool running = false;
  int exitCode = 0;
};

// The engine's objects, and what was asked of them.
struct Model {
  // Guards the members below. The sources take it for each read, possibly on the watcher's thread,
  // so a test that changes the model while an engine runs has to hold it as well.
  std::mutex mu;
  // A sorted map, so listings come out in the order of the IDs, whatever the order of insertion.
  std::map<std::string, ModelContainer> containers;  // by whole ID
  std::map<std::string, std::string> pods;           // ID -> name
  std::map<std::string, std::vector<std::string>> images;  // ID -> names
  std::set<std::string> volumes, networks;
  int64_t ticks = 0;  // the statistics move with it
  // When empty, all containers are listed; otherwise only those whose name it accepts.
  container::NameFilter keep;

  // The counters here and below count attempts, so a read that fails is counted too.
  int wholeListings = 0;
  int statsReads = 0;
  std::vector<std::vector<std::string>> statsAsked;  // the IDs each statistics read was given
  std::vector<std::vector<std::string>> someListings;  // the IDs asked for
  std::map<std::string, int> kindReads;
  // A kind fails for as long as it is in this set, whereas the counts in kindFailures run out by
  // themselves.
  std::set<std::string> failing;  // kinds whose readings fail
  std::map<std::string, int> kindFailures;  // the next readings of a kind that fail
  int listingsToFail = 0;          // the next container listings that fail
  std::set<std::string> unlistable;  // containers whose listing fails while they are in it
  int idListings = 0;                // the feed's cheap ID listings
  int idListingsToFail = 0;

  // Pads n to 64 lower-case hex digits, the length of a whole container ID: ID(10) is 63 zeros and
  // an a. For n from 0 up, the IDs sort in the order of n.
  static std::string ID(int n) { return fmt::format("{:064x}", n); }
};

// The caller must hold the model's mutex. A podID that isn't in pods makes at() throw.
inline container::Container RecordOf(const Model& m, const std::string& id, const ModelContainer& c) {
  container::Container r{.ID = id, .Name = c.name, .Image = c.image, .Status = c.running ? "running" : "exited",
                         .Running = c.running, .State = c.running ? 2 : 5, .ExitCode = c.exitCode};
  if (!c.podID.empty()) {
    r.PodID = c.podID;
    r.PodName = m.pods.at(c.podID);
  }
  return r;
}

// Unlike the other kinds, containers can be asked for by ID, and their statistics can be read
// apart from the listing.
class ModelContainers final : public container::PartialSource {
 public:
  explicit ModelContainers(std::shared_ptr<Model> m) : m_(std::move(m)) {}

  errors::Result<container::Status> Read(const core::ScrapeContext& ctx) const override {
    std::vector<std::string> failed;
    // Listed and Stats each take the mutex themselves, so Read must not hold it: a std::mutex
    // can't be locked twice by one thread. The model may change between the two steps.
    auto status = Listed(ctx, nullptr, failed);
    if (status) Stats(*status, ctx);
    return status;
  }

  errors::Result<container::Status> Listed(const core::ScrapeContext&, const std::vector<std::string>* ids,
                                           std::vector<std::string>&) const override {
    std::lock_guard lock(m_->mu);
    container::Status status;
    // A null ids asks for all containers, while an empty list asks for none and is recorded as a
    // partial listing.
    if (!ids) ++m_->wholeListings;
    else m_->someListings.push_back(*ids);
    if (m_->listingsToFail > 0) {
      --m_->listingsToFail;
      return errors::Fail("the engine failed to list containers");
    }
    // One such container fails the whole listing, not just its own entry. A listing of everything
    // fails while this set has any member; a partial one fails only if it asks for that ID.
    for (const auto& id : m_->unlistable) {
      if (!ids || std::find(ids->begin(), ids->end(), id) != ids->end()) {
        return errors::Fail("the engine failed to list container " + id);
      }
    }
    for (const auto& [id, c] : m_->containers) {
      // An ID that was asked for but isn't in the model is left out without an error, so a removed
      // container is simply missing from the answer.
      if (ids && std::find(ids->begin(), ids->end(), id) == ids->end()) continue;
      if (m_->keep && !m_->keep(c.name)) continue;
      status.Containers.push_back(RecordOf(*m_, id, c));
    }
    return status;
  }

  void Stats(container::Status& status, const core::ScrapeContext&) const override {
    std::lock_guard lock(m_->mu);
    ++m_->statsReads;
    // Adds an entry even when the status is empty, so the entries match the number of reads.
    // Stopped containers are recorded too, although they get no values below.
    auto& asked = m_->statsAsked.emplace_back();
    for (const auto& c : status.Containers) asked.push_back(c.ID);
    for (auto& c : status.Containers) {
      if (!c.Running) continue;
      // With ticks at 77, each running container has 77 CPU seconds and 77000 bytes of memory, so
      // a test can tell from a value when it was read.
      c.CPUSeconds = static_cast<double>(m_->ticks);
      c.MemoryUsage = m_->ticks * 1000;
    }
  }

 private:
  std::shared_ptr<Model> m_;
};

// Serves the kinds that are read only as a whole. The kind's name is the key for its counts and
// failures in the model.
template <typename Status>
class ModelKind final : public core::Source<Status> {
 public:
  using Reader = std::function<Status(const Model&)>;
  ModelKind(std::shared_ptr<Model> m, std::string kind, Reader read)
      : m_(std::move(m)), kind_(std::move(kind)), read_(std::move(read)) {}
  errors::Result<Status> Read(const core::ScrapeContext&) const override {
    std::lock_guard lock(m_->mu);
    ++m_->kindReads[kind_];
    // Checked first, so a kind in failing doesn't use up its kindFailures.
    if (m_->failing.contains(kind_)) return errors::Fail("the engine failed to list " + kind_);
    // A reference into the map, so the decrement is kept: a count of 2 fails two reads and lets
    // the third through. A kind without an entry gets one of 0 and doesn't fail.
    if (auto& n = m_->kindFailures[kind_]; n > 0) {
      --n;
      return errors::Fail("the engine failed to list " + kind_ + " this once");
    }
    // The reader runs with the mutex held and must not lock it again.
    return read_(*m_);
  }

 private:
  std::shared_ptr<Model> m_;
  std::string kind_;
  Reader read_;
};

// Pods and images are worked out from the containers at each read, so a change to a container also
// shows in its pod's state and in its image's count.
inline EngineSources ModelSources(const std::shared_ptr<Model>& m) {
  auto pods = [](const Model& m) {
    pod::Status s;
    for (const auto& [id, name] : m.pods) {
      pod::Pod p{.ID = id, .Name = name, .State = "created"};
      for (const auto& [cid, c] : m.containers) {
        if (c.podID != id) continue;
        // A pod with two containers, one of them running, gets Containers 2 and State running; a
        // pod without containers stays created.
        ++p.Containers;
        if (c.running) p.State = "running";
      }
      p.StateValue = p.State == "running" ? 2 : 0;
      s.Pods.push_back(p);
    }
    return s;
  };
  auto images = [](const Model& m) {
    image::Status s;
    for (const auto& [id, names] : m.images) {
      image::Image i{.ID = id, .Repository = names.empty() ? "<none>" : names.front(), .Names = names};
      for (const auto& [cid, c] : m.containers) {
        // The comparison adds 0 or 1. It matches the container's image against the names, not the
        // ID, so an image with several names counts a container once and an image without names
        // counts none.
        i.Containers += std::find(names.begin(), names.end(), c.image) != names.end();
      }
      s.Images.push_back(i);
    }
    return s;
  };
  auto volumes = [](const Model& m) {
    volume::Status s;
    for (const auto& name : m.volumes) s.Volumes.push_back({.Name = name, .Driver = "local"});
    return s;
  };
  auto networks = [](const Model& m) {
    network::Status s;
    // The ID is made from the name, so net1 has the ID net1-id and tests can work it out.
    for (const auto& name : m.networks) s.Networks.push_back({.ID = name + "-id", .Name = name});
    return s;
  };
  EngineSources sources;
  sources.Put<container::Status>(std::make_shared<ModelContainers>(m));
  sources.Put<image::Status>(std::make_shared<ModelKind<image::Status>>(m, "image", images));
  sources.Put<pod::Status>(std::make_shared<ModelKind<pod::Status>>(m, "pod", pods));
  sources.Put<network::Status>(std::make_shared<ModelKind<network::Status>>(m, "network", networks));
  sources.Put<volume::Status>(std::make_shared<ModelKind<volume::Status>>(m, "volume", volumes));
  sources.Put<system::Status>(std::make_shared<ModelKind<system::Status>>(
      m, "system", [](const Model&) { return system::Status{.APIVersion = "4.3.1"}; }));
  return sources;
}

// An event stream the test writes: lines are handed on one by one; End
// ends the stream (the watcher then follows again), refused attempts fail
// before the stream flows.
class ScriptedFeed final : public EventFeed {
 public:
  // Blocks the calling thread until End or a stop, and both of these return success. Only a
  // refused attempt fails, and it does so without calling onUp.
  errors::Result<> Follow(const std::string& since, const std::stop_token& stop, const std::function<void()>& onUp,
                          const std::function<void(std::string_view)>& onLine) override {
    std::unique_lock lock(mu_);
    // Recorded before the refusal, so Sinces has an entry for each attempt and not just for those
    // that succeeded.
    sinces_.push_back(since);
    if (refuse_ > 0) {
      --refuse_;
      cv_.notify_all();
      return errors::Fail("connection refused");
    }
    // Called with mu_ held, so onUp must not call back into this feed.
    onUp();
    following_ = true;
    cv_.notify_all();
    for (;;) {
      // Given the stop token, this wait also wakes when a stop is requested, without a notify from
      // this class.
      cv_.wait(lock, stop, [&] { return !lines_.empty() || ending_; });
      // The end goes before the queue: lines still waiting stay there for the next Follow.
      // Clearing ending_ on a stop as well releases a test that is blocked in End.
      if (stop.stop_requested() || ending_) {
        ending_ = false;
        following_ = false;
        cv_.notify_all();
        return {};
      }
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      // Set before the mutex is released. The queue may already be empty while onLine is still at
      // work, and Settle would otherwise return too early.
      busy_ = true;
      // onLine runs without the mutex, so the test can push more lines in the meantime.
      lock.unlock();
      onLine(line);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  void Push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Returns only when a Follow has taken the end up. If none is running, it waits for the next
  // one, which then ends before it hands on a line.
  void End() {
    std::unique_lock lock(mu_);
    ending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !ending_; });
  }
  // Applies to the next attempts and leaves a flowing stream alone. After Refuse(2) and End, two
  // attempts fail and the third gets through; Settle waits for that.
  void Refuse(int attempts) {
    std::lock_guard lock(mu_);
    refuse_ = attempts;
  }
  // Waits until the stream flows and every line pushed was handed on.
  void Settle() {
    // The time limit turns a watcher that hangs into a failed test. ADD_FAILURE doesn't stop the
    // test, so the checks after it still run.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return following_ && lines_.empty() && !busy_ && refuse_ == 0; })) {
      ADD_FAILURE() << "the watcher never followed the stream again";
    }
  }
  std::vector<std::string> Sinces() {
    std::lock_guard lock(mu_);
    return sinces_;
  }

  // Set: the container IDs are listed from it; otherwise the listing fails.
  std::shared_ptr<Model> lists;
  errors::Result<std::vector<ListedContainer>> ContainerIDs(const core::ScrapeContext& ctx) override {
    if (!lists) return EventFeed::ContainerIDs(ctx);
    // This is the model's mutex and not mu_, so IDs can be listed while a Follow holds or waits on
    // the feed's own.
    std::lock_guard lock(lists->mu);
    ++lists->idListings;
    if (lists->idListingsToFail > 0) {
      --lists->idListingsToFail;
      return errors::Fail("exit status 125");
    }
    std::vector<ListedContainer> out;
    // Model::keep isn't applied here, unlike in ModelContainers, so containers that the filter
    // leaves out are listed too.
    for (const auto& [id, c] : lists->containers) out.push_back({.id = id, .name = c.name});
    return out;
  }

 private:
  std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv_;
  std::deque<std::string> lines_;
  std::vector<std::string> sinces_;
  bool ending_ = false, following_ = false, busy_ = false;
  int refuse_ = 0;
};

// An event line as the tool prints it, or as the REST service sends it.
inline std::string EventLine(bool rest, const std::string& type, const std::string& status, const std::string& id,
                             const std::string& name, const std::string& podID, int64_t nanos) {
  if (rest) {
    // Doubled braces print as one. The numbered fields let status and id appear twice, as in the
    // service's own lines. The division cuts the fraction off: 1798671325036614441 gives the time
    // 1798671325, and timeNano keeps the rest.
    return fmt::format(
        R"({{"status":"{1}","id":"{2}","Type":"{0}","Action":"{1}","Actor":{{"ID":"{2}","Attributes":{{"name":"{3}","podId":"{4}"}}}},"scope":"local","time":{5},"timeNano":{6}}})",
        type, status, id, name, podID, nanos / 1'000'000'000, nanos);
  }
  // Writes as many decimals as the time needs, and the offset as +00:00 where the tool's captured
  // lines have Z.
  const std::string when =
      absl::FormatTime(absl::RFC3339_full, absl::FromUnixNanos(nanos), absl::UTCTimeZone());
  return fmt::format(R"({{"ID":"{}","Name":"{}","Status":"{}","Time":"{}","Type":"{}","PodID":"{}","Attributes":{{}}}})",
                     id, name, status, when, type, podID);
}

}  // namespace corvath::metrics::watchtest
