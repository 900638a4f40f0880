/*
 * Counts the entries each source holds in one mutex-guarded map that the owner and its shares own
 * jointly. Take raises a source's count and hands out a share; destroying or overwriting that
 * share lowers it again.
 */
#include "pkg/httpserver/source_shares.h"

#include <mutex>
#include <unordered_map>

namespace corvath::httpserver {

// Shared with every share, so that one given back after its owner is gone
// still has somewhere to go.
struct SourceShares::Share::Counts {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> held;  // only sources holding some
};

SourceShares::SourceShares(std::size_t perSource)
    : perSource_(perSource), counts_(std::make_shared<Share::Counts>()) {}

std::optional<SourceShares::Share> SourceShares::Take(const std::string& source) {
  std::lock_guard lock(counts_->mu);
  // A new source starts at 0, which is never refused, so a refusal leaves no empty entry behind.
  // With perSource 2, a third Take while two are held gets nullopt.
  std::size_t& held = counts_->held[source];
  if (perSource_ != 0 && held >= perSource_) return std::nullopt;
  ++held;
  return Share(counts_, source);
}

std::size_t SourceShares::Held(const std::string& source) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->held.find(source);
  return it == counts_->held.end() ? 0 : it->second;
}

SourceShares::Share::Share(std::shared_ptr<Counts> counts, std::string source)
    : counts_(std::move(counts)), source_(std::move(source)) {}

SourceShares::Share& SourceShares::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    GiveBack();
    counts_ = std::move(other.counts_);
    source_ = std::move(other.source_);
  }
  return *this;
}

SourceShares::Share::~Share() { GiveBack(); }

void SourceShares::Share::GiveBack() noexcept {
  if (!counts_) return;  // moved from
  {
    std::lock_guard lock(counts_->mu);
    auto it = counts_->held.find(source_);
    if (it != counts_->held.end() && --it->second == 0) counts_->held.erase(it);
  }
  // Done after the lock is released: this may be the last reference, and the mutex must not be
  // destroyed while locked.
  counts_.reset();
}

}  // namespace corvath::httpserver
