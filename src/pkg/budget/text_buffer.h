#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/budget/budget.h"

namespace corvath::budget {

// One answer being read, drawn on a budget by the memory it reserves rather
// than the bytes it holds. It grows in blocks that are never reallocated
// (doubling up to kMaxBlock, then a block at a time), each drawn before it
// is allocated, so a growing answer cannot hold more than it drew: a
// doubling string would hold up to twice its bytes, and both its old and new
// buffer while it moves. Not shared between threads.
class TextBuffer {
 public:
  static constexpr std::size_t kFirstBlock = std::size_t{16} << 10;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

  TextBuffer() noexcept = default;  // of no budget
  explicit TextBuffer(MemoryBudget* budget) noexcept : drawn_(budget) {}
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  ~TextBuffer() = default;

  // Room for bytes more in one block (a length announced beforehand); false,
  // with nothing drawn, when the budget cannot give it.
  [[nodiscard]] bool Reserve(std::size_t bytes);
  // False, with nothing appended and nothing more drawn, when the budget
  // cannot cover the room bytes need.
  [[nodiscard]] bool Append(std::string_view bytes);

  std::size_t Size() const noexcept { return size_; }
  // What is drawn on the budget: the capacity of every block.
  std::size_t Drawn() const noexcept { return drawn_.Held(); }

  // The whole text; the buffer is empty and has given back what it drew.
  // Several blocks are joined into one string, each freed once copied, so
  // memory passes what was drawn by at most one block meanwhile.
  std::string Take();
  // Drops the text and gives back what it drew.
  void Clear() noexcept;

 private:
  // Draws and allocates a block with room for at least need bytes; false
  // when the budget cannot give even that.
  bool AddBlock(std::size_t need);
  // What the last block was drawn for and does not hold yet; its capacity
  // may be larger (a short string's inline room), but that was not drawn.
  std::size_t Room() const noexcept { return lastRoom_; }

  MemoryBudget::Reservation drawn_;
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
  std::size_t lastRoom_ = 0;
};

}  // namespace corvath::budget
