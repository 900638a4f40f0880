/*
 * Collects text in blocks, each drawn on the budget before it is allocated. Append and Reserve
 * call AddBlock when the last block lacks room. Take and move assignment use Clear, which resets
 * blocks, counters and reservation together.
 */
#include "pkg/budget/text_buffer.h"

#include <algorithm>
#include <utility>

namespace corvath::budget {

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : drawn_(std::move(other.drawn_)),
      blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)),
      lastRoom_(std::exchange(other.lastRoom_, 0)) {
  other.blocks_.clear();
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    drawn_ = std::move(other.drawn_);
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
    lastRoom_ = std::exchange(other.lastRoom_, 0);
  }
  return *this;
}

bool TextBuffer::AddBlock(std::size_t need) {
  // A larger need wins; otherwise the block matches the text held, within both bounds: 64 KiB held
  // draws 64 KiB, 3 MiB held draws 1 MiB.
  std::size_t size = std::max({need, kFirstBlock, std::min(size_, kMaxBlock)});
  // Near the end of the budget only what is needed: an answer as large as
  // the budget still fits when it is read alone.
  if (!drawn_.Grow(size)) {
    if (size == need || !drawn_.Grow(need)) return false;
    size = need;
  }
  std::string block;
  block.reserve(size);
  blocks_.push_back(std::move(block));
  lastRoom_ = size;
  return true;
}

bool TextBuffer::Reserve(std::size_t bytes) {
  if (bytes == 0) return true;
  if (Room() >= bytes) return true;
  return AddBlock(bytes);
}

bool TextBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  const std::size_t room = Room();
  if (bytes.size() <= room) {
    blocks_.back().append(bytes);
    lastRoom_ -= bytes.size();
  } else {
    // Precedes any copying, so a refusal leaves the text untouched. With 10 bytes of room, 30
    // bytes split into 10 and 20.
    if (!AddBlock(bytes.size() - room)) return false;
    // The block before takes what still fits in it.
    if (room > 0) blocks_[blocks_.size() - 2].append(bytes.substr(0, room));
    blocks_.back().append(bytes.substr(room));
    lastRoom_ -= bytes.size() - room;
  }
  size_ += bytes.size();
  return true;
}

std::string TextBuffer::Take() {
  std::string text;
  if (blocks_.size() == 1) {
    text = std::move(blocks_.front());
  } else if (blocks_.size() > 1) {
    text.reserve(size_);
    for (auto& block : blocks_) {
      text.append(block);
      // Swapping frees the block at once; clear() would keep its capacity.
      std::string().swap(block);
    }
  }
  Clear();
  return text;
}

void TextBuffer::Clear() noexcept {
  // Blocks go before the reservation, so other readers cannot draw on bytes still allocated here.
  blocks_.clear();
  size_ = 0;
  lastRoom_ = 0;
  drawn_.Release();
}

}  // namespace corvath::budget
