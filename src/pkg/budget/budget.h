#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

// One bound on memory that many readers draw on at once: the engine's
// answers being read, across every request and command of every scrape.
namespace corvath::budget {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) noexcept : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t Limit() const noexcept { return limit_; }
  // Bytes held by reservations right now.
  std::size_t InUse() const noexcept { return used_.load(std::memory_order_relaxed); }

  // One reader's share. It grows as the reader reserves memory and is given
  // back whole when it is released or destroyed, whatever way the read
  // ended. Not shared between threads; the budget is.
  class Reservation {
   public:
    Reservation() noexcept = default;  // of no budget: grows without bound
    explicit Reservation(MemoryBudget* budget) noexcept : budget_(budget) {}
    Reservation(Reservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
      }
      return *this;
    }
    ~Reservation() { Release(); }

    // Takes bytes more; false (and nothing taken) when the budget cannot
    // give them.
    [[nodiscard]] bool Grow(std::size_t bytes) noexcept;
    void Release() noexcept;
    std::size_t Held() const noexcept { return held_; }

   private:
    MemoryBudget* budget_ = nullptr;
    std::size_t held_ = 0;
  };

  Reservation Reserve() noexcept { return Reservation(this); }

 private:
  bool Take(std::size_t bytes) noexcept;
  void Give(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace corvath::budget
