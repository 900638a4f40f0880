#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::core {

// The JSON parsers of one engine's readings. A parser's buffers are about 14
// bytes per byte of the largest answer it read, and beyond the allocator's
// mmap threshold making them anew costs every reading its page faults; so
// parsers are lent out and come back. The idle ones are few and their
// capacities together bounded: one that a huge answer grew beyond what is
// left is dropped on return, giving that memory back. Safe to share between
// threads.
class ParserPool {
 public:
  // About as many readings as parse at the same time in one scrape.
  static constexpr std::size_t kKeep = 8;
  // Bytes of JSON the idle parsers can take together: a listing of about
  // 3,500 containers, some 14 MiB of buffers.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  explicit ParserPool(std::size_t keep = kKeep, std::size_t keptCapacity = kKeptCapacity)
      : keep_(keep), keptCapacity_(keptCapacity) {}
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // A parser lent out; it goes back to the pool when the lease ends. The pool
  // must outlive it.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), parser_(std::move(other.parser_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (parser_) pool_->giveBack(std::move(parser_));
    }

    JSONParser& operator*() const { return *parser_; }
    JSONParser* operator->() const { return parser_.get(); }

   private:
    friend class ParserPool;
    Lease(ParserPool& pool, std::unique_ptr<JSONParser> parser) : pool_(&pool), parser_(std::move(parser)) {}

    ParserPool* pool_;
    std::unique_ptr<JSONParser> parser_;
  };

  // The parser given back last, or a new one when none is idle.
  [[nodiscard]] Lease Acquire();

  // Parsers waiting to be lent out.
  std::size_t Idle() const;

 private:
  void giveBack(std::unique_ptr<JSONParser> parser);

  const std::size_t keep_;
  const std::size_t keptCapacity_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<JSONParser>> idle_;
  std::size_t idleCapacity_ = 0;  // of idle_, together
};

}  // namespace corvath::metrics::core
