#include "internal/metrics/watch/watch_state.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace corvath::metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whether an engine ID can be passed on as it is: whole and hexadecimal,
// so no option and no pattern.
bool WholeID(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void WatchState::Apply(const EngineEvent& ev) {
  if (ev.type != "container") return Mark(ev.type);
  if (!WholeID(ev.id)) return Distrust();
  auto found = kept.find(ev.id);
  // Pods and images count every container, reported or not; a volume is
  // made or first filled for one.
  if (!ev.podID.empty() || (found != kept.end() && !found->second.PodID.empty())) Mark("pod");
  if (ev.status == "create" || ev.status == "remove" || ev.status == "init" || ev.status == "start") {
    Mark("image");
    Mark("volume");
  }
  // A container kept under a name it no longer has must still be re-read.
  if (keep_ && found == kept.end() && !keep_(ev.name)) return;
  if (ev.status == "remove" && found != kept.end()) kept.erase(found);
  MarkContainer(ev.id);
}

void WatchState::MarkDiffering(const std::vector<ListedContainer>& listed) {
  std::set<std::string_view> has;
  for (const auto& c : listed) {
    if (!WholeID(c.id)) continue;
    has.insert(c.id);
    if (!kept.contains(c.id) && (!keep_ || keep_(c.name))) MarkContainer(c.id);
  }
  for (const auto& [id, c] : kept) {
    if (!has.contains(id)) MarkContainer(id);
  }
}

namespace {

class KeptContainers final : public container::Source {
 public:
  KeptContainers(std::shared_ptr<const container::PartialSource> inner, std::shared_ptr<WatchState> state,
                 std::shared_ptr<const StatsStream> stats)
      : inner_(std::move(inner)), state_(std::move(state)), stats_(std::move(stats)) {}

  errors::Result<container::Status> Read(const core::ScrapeContext& ctx) const override {
    WatchState::TrustPeriod epoch;
    bool whole;
    bool checkIDs;
    std::set<std::string> marked;
    {
      std::lock_guard lock(state_->mu);
      epoch = state_->Epoch();
      whole = !state_->keptAt || !state_->Trusts(*state_->keptAt);
      checkIDs = !whole && state_->IDCheckDue();
      if (!checkIDs) marked = state_->TakeContainers();
    }
    if (checkIDs) {
      // Not fatal: asked again at the next interval.
      auto ids = state_->ListIDs()(ctx);
      std::lock_guard lock(state_->mu);
      if (ids) state_->MarkDiffering(*ids);
      marked = state_->TakeContainers();
    }
    if (whole || !marked.empty()) {
      if (auto r = reread(ctx, whole, marked, epoch); !r) return errors::Fail(r.error());
    }
    container::Status status{.Timestamp = std::chrono::system_clock::now()};
    {
      std::lock_guard lock(state_->mu);
      status.Containers.reserve(state_->kept.size());
      for (const auto& [id, c] : state_->kept) status.Containers.push_back(c);
    }
    if (stats_) stats_->Fill(status);
    else readStats(status, ctx);
    return status;
  }

 private:
  errors::Result<> reread(const core::ScrapeContext& ctx, bool whole, const std::set<std::string>& marked,
                          WatchState::TrustPeriod epoch) const {
    const std::vector<std::string> ids(marked.begin(), marked.end());
    std::vector<std::string> failed;
    auto read = inner_->Listed(ctx, whole ? nullptr : &ids, failed);
    // Podman 4.3's listing fails now and then while a container it lists is
    // being torn down (its network namespace half gone), and the containers
    // events touch are just those.
    std::set<std::string> unread;
    if (!read && !ctx.Ended()) read = relist(ctx, whole ? nullptr : &ids, failed);
    // On a busy host each listing waits its turn for the engine's lock:
    // one by one only when the batch failed twice.
    if (!read && !whole && !ctx.Ended()) read = listEach(ctx, ids, failed, unread);
    std::lock_guard lock(state_->mu);
    if (!read) {
      for (const auto& id : marked) state_->MarkContainer(id);
      return errors::Fail(read.error());
    }
    if (whole) {
      state_->kept.clear();
      state_->keptAt = epoch;
    }
    for (const auto& id : marked) {
      if (!unread.contains(id)) state_->kept.erase(id);
    }
    for (auto& c : read->Containers) state_->kept.insert_or_assign(c.ID, std::move(c));
    // Kept as they were this once; asked again next time.
    for (const auto& id : unread) state_->MarkContainer(id);
    // Served as read this once, as fast mode would; asked again next time.
    for (const auto& id : failed) state_->MarkContainer(id);
    return {};
  }

  // The same listing once more, a moment later.
  errors::Result<container::Status> relist(const core::ScrapeContext& ctx, const std::vector<std::string>* ids,
                                           std::vector<std::string>& failed) const {
    std::this_thread::sleep_for(kRereadPause);
    failed.clear();
    if (ctx.Ended()) return errors::Fail("the scrape ended before the container listing was asked again");
    return inner_->Listed(ctx, ids, failed);
  }

  // Each container alone, so that one the engine cannot list holds up no
  // other; those that still fail go into unread. Fails when none was read.
  errors::Result<container::Status> listEach(const core::ScrapeContext& ctx, const std::vector<std::string>& ids,
                                             std::vector<std::string>& failed, std::set<std::string>& unread) const {
    failed.clear();
    container::Status all;
    std::optional<errors::Error> last;
    for (const auto& id : ids) {
      const std::vector<std::string> one{id};
      if (ctx.Ended()) {
        unread.insert(id);
        continue;
      }
      auto read = inner_->Listed(ctx, &one, failed);
      if (!read) {
        unread.insert(id);
        last = read.error();
        continue;
      }
      for (auto& c : read->Containers) all.Containers.push_back(std::move(c));
    }
    if (unread.size() == ids.size()) {
      return errors::Fail(last.value_or(errors::Error::New("the scrape ended before the containers were listed")));
    }
    return all;
  }

  // Statistics are asked only of the containers that may have a process:
  // the engine answers zeros for the others all the same, and gathering
  // them is most of its work when most containers are stopped. The kept
  // states are current: what an event touched was read again above.
  void readStats(container::Status& status, const core::ScrapeContext& ctx) const {
    container::Status live{.Timestamp = status.Timestamp};
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < status.Containers.size(); ++i) {
      if (!container::MayRun(status.Containers[i])) continue;
      at.push_back(i);
      live.Containers.push_back(std::move(status.Containers[i]));
    }
    if (!live.Containers.empty()) inner_->Stats(live, ctx);
    for (std::size_t k = 0; k < at.size(); ++k) status.Containers[at[k]] = std::move(live.Containers[k]);
  }

  std::shared_ptr<const container::PartialSource> inner_;
  std::shared_ptr<WatchState> state_;
  std::shared_ptr<const StatsStream> stats_;
};

}  // namespace

std::shared_ptr<const container::Source> NewKeptContainers(std::shared_ptr<const container::PartialSource> inner,
                                                           std::shared_ptr<WatchState> state,
                                                           std::shared_ptr<const StatsStream> stats) {
  return std::make_shared<KeptContainers>(std::move(inner), std::move(state), std::move(stats));
}

}  // namespace corvath::metrics
