/*
 * Lends idle parsers out last in, first out and takes them back from ending leases, keeping idle_
 * and idleCapacity_ in step under mu_.
 */
#include "internal/metrics/collectors/core/parser_pool.h"

namespace corvath::metrics::core {

ParserPool::Lease ParserPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto parser = std::move(idle_.back());
      idle_.pop_back();
      idleCapacity_ -= parser->capacity();
      return Lease(*this, std::move(parser));
    }
  }
  return Lease(*this, std::make_unique<JSONParser>());
}

std::size_t ParserPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ParserPool::giveBack(std::unique_ptr<JSONParser> parser) {
  const std::size_t capacity = parser->capacity();
  std::lock_guard lock(mu_);
  // idleCapacity_ never exceeds keptCapacity_, so the subtraction cannot wrap. With 1024 KiB kept
  // and 900 KiB idle, a 200 KiB parser is dropped.
  if (idle_.size() >= keep_ || capacity > keptCapacity_ - idleCapacity_) return;
  idleCapacity_ += capacity;
  idle_.push_back(std::move(parser));
}

}  // namespace corvath::metrics::core
