// Answers read into a TextBuffer hold no more memory than they drew.
#include "pkg/budget/text_buffer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Every heap block of this test binary is counted, so a test can see what
// the buffer really holds beside what it says it drew.
namespace {
std::atomic<std::size_t> g_live{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_live += malloc_usable_size(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace corvath::budget {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The list of blocks and malloc's own rounding (up to a page for each block
// of 128 KiB or more, which it maps): a few per cent, never the doubling of
// a growing string.
std::size_t Rounding(std::size_t drawn) { return 4096 + drawn / 32; }

std::string Pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(TextBuffer, KeepsTheTextWholeAndHoldsNoMoreThanItDrew) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t piece;
  };
  const Case cases[] = {
      {"empty", 0, 100},
      {"one small piece", 900, 900},
      {"bytes one at a time across the first block", 40000, 1},
      {"pipe-sized pieces past the largest block", 5 * kMiB + 123, 65536},
      {"odd pieces", 3 * kMiB + 1, 9973},
      {"one piece larger than a block", 3 * kMiB, 3 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Pattern(c.total, c.piece);
    MemoryBudget budget(64 * kMiB);
    const std::size_t before = g_live;
    {
      TextBuffer text(&budget);
      for (std::size_t at = 0; at < want.size(); at += c.piece) {
        ASSERT_TRUE(text.Append(std::string_view(want).substr(at, c.piece)));
        const std::size_t held = g_live - before;
        const std::size_t over = held > text.Drawn() ? held - text.Drawn() : 0;
        EXPECT_LE(over, Rounding(text.Drawn())) << "at " << at;
        if (over > Rounding(text.Drawn())) break;
      }
      EXPECT_EQ(text.Size(), want.size());
      EXPECT_EQ(budget.InUse(), text.Drawn());
      EXPECT_GE(text.Drawn(), text.Size());
      // Drawn in bounded steps: never a doubling of a large answer.
      EXPECT_LE(text.Drawn(), std::max(2 * text.Size(), text.Size() + TextBuffer::kMaxBlock) + TextBuffer::kFirstBlock);
      const std::string got = text.Take();
      EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
      EXPECT_EQ(text.Size(), 0u);
      EXPECT_EQ(budget.InUse(), 0u);
    }
  }
}

TEST(TextBuffer, AFullBudgetRefusesTheStepAndKeepsWhatWasRead) {
  MemoryBudget budget(4 * kMiB);
  auto other = budget.Reserve();
  ASSERT_TRUE(other.Grow(3 * kMiB));
  TextBuffer text(&budget);
  const std::string piece = Pattern(65536, 1);
  std::string want;
  while (text.Append(piece)) want += piece;
  // What the budget leaves is used to the byte before a step is refused.
  EXPECT_GT(text.Size(), kMiB - piece.size());
  EXPECT_LE(budget.InUse(), budget.Limit());
  const std::size_t drawn = text.Drawn();
  EXPECT_FALSE(text.Append(piece));
  EXPECT_FALSE(text.Reserve(piece.size()));
  EXPECT_EQ(text.Drawn(), drawn);
  EXPECT_EQ(text.Size(), want.size());
  other.Release();
  ASSERT_TRUE(text.Append(piece));
  want += piece;
  EXPECT_TRUE(text.Take() == want);
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(TextBuffer, AnAnswerAsLargeAsTheBudgetFitsWhenReadAlone) {
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{100000}}) {
    SCOPED_TRACE(piece);
    MemoryBudget budget(3 * kMiB + 5);
    TextBuffer text(&budget);
    const std::string want = Pattern(budget.Limit(), piece);
    for (std::size_t at = 0; at < want.size(); at += piece) {
      ASSERT_TRUE(text.Append(std::string_view(want).substr(at, piece))) << "at " << at;
    }
    EXPECT_FALSE(text.Append("x"));
    EXPECT_TRUE(text.Take() == want);
  }
}

TEST(TextBuffer, AnAnnouncedLengthIsDrawnWholeOnceAndEveryEndingGivesItBack) {
  MemoryBudget budget(kMiB);
  {
    TextBuffer text(&budget);
    ASSERT_TRUE(text.Reserve(300000));
    EXPECT_EQ(budget.InUse(), 300000u);
    const std::string want = Pattern(300000, 3);
    for (std::size_t at = 0; at < want.size(); at += 1000) ASSERT_TRUE(text.Append(std::string_view(want).substr(at, 1000)));
    EXPECT_EQ(budget.InUse(), 300000u) << "the announced room was drawn again";
    EXPECT_FALSE(text.Reserve(kMiB)) << "beyond the budget";
    EXPECT_EQ(budget.InUse(), 300000u);

    // Moved, the drawn share goes with the text; replaced or cleared, it
    // goes back.
    TextBuffer moved = std::move(text);
    EXPECT_EQ(moved.Size(), want.size());
    EXPECT_EQ(text.Size(), 0u);
    EXPECT_EQ(budget.InUse(), 300000u);
    moved = TextBuffer(&budget);
    EXPECT_EQ(budget.InUse(), 0u);
    ASSERT_TRUE(moved.Append(want));
    EXPECT_GT(budget.InUse(), 0u);
    moved.Clear();
    EXPECT_EQ(budget.InUse(), 0u);
    ASSERT_TRUE(moved.Append(want));
  }
  EXPECT_EQ(budget.InUse(), 0u);  // destroyed while holding it
}

}  // namespace
}  // namespace corvath::budget
