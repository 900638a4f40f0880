/*
 * Checks that the pool lends JSON parsers, takes them back when a lease ends, and keeps idle ones
 * only within two limits, a count and a total capacity. The tests take leases, mostly parse arrays
 * of a chosen size to grow the parsers, give the leases back, and then look at Idle() or at the
 * capacity of parsers lent again.
 */
#include "internal/metrics/collectors/core/parser_pool.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvath::metrics::core {
namespace {

// A JSON array of about bytes bytes.
std::string ArrayOf(std::size_t bytes) {
  // Growing by two bytes ends just under the request: for 10'000 the loop stops at 9'998 and the
  // bracket makes 9'999. Requests up to 5 give [0].
  std::string text = "[0";
  while (text.size() + 3 < bytes) text += ",0";
  return text + "]";
}

void Parse(JSONParser& parser, const std::string& text) {
  simdjson::dom::element doc;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(ParseJSON(parser, text).get(doc), simdjson::SUCCESS);
  ASSERT_TRUE(doc.is_array());
}

TEST(ParserPoolTest, LendsTheParserGivenBackLastWithWhatItGrewTo) {
  ParserPool pool;
  const std::string answer = ArrayOf(10'000);
  JSONParser* first = nullptr;
  {
    auto lease = pool.Acquire();
    Parse(*lease, answer);
    first = &*lease;
    EXPECT_EQ(pool.Idle(), 0u);
  }
  EXPECT_EQ(pool.Idle(), 1u);
  auto again = pool.Acquire();
  EXPECT_EQ(&*again, first);
  EXPECT_GE(again->capacity(), answer.size());
}

TEST(ParserPoolTest, DropsWhatWouldTakeTheIdleParsersBeyondTheBound) {
  struct Case {
    const char* name;
    std::vector<std::size_t> answers;  // one lease each, all out together, given back in this order
    std::size_t idle;
  } cases[] = {
      {"small ones are kept", {1'000, 2'000}, 2},
      {"one beyond the bound alone is dropped", {20'000}, 0},
      {"the one that no longer fits beside the kept is dropped", {6'000, 6'000}, 1},
      {"a large one goes while a later small one still fits", {6'000, 9'000, 1'000}, 2},
  };
  for (const auto& c : cases) {
    ParserPool pool(8, 10'000);
    std::vector<std::optional<ParserPool::Lease>> leases;
    for (std::size_t bytes : c.answers) {
      leases.emplace_back(pool.Acquire());
      Parse(**leases.back(), ArrayOf(bytes));
    }
    // The order of giving back decides who stays: with 6'000, 9'000 and 1'000, the second would
    // bring the total to about 15'000 and goes, the third to about 7'000 and stays.
    for (auto& lease : leases) lease.reset();
    EXPECT_EQ(pool.Idle(), c.idle) << c.name;
    // What the dropped parsers held is gone: nothing idle is beyond the bound.
    std::size_t held = 0;
    // Held together so that each Acquire must hand out another parser; released in between, one
    // parser could be counted twice.
    std::vector<ParserPool::Lease> idle;
    for (std::size_t i = 0; i < c.idle; ++i) {
      idle.push_back(pool.Acquire());
      held += idle.back()->capacity();
    }
    EXPECT_LE(held, 10'000u) << c.name;
  }
}

TEST(ParserPoolTest, KeepsNoMoreIdleParsersThanAsked) {
  ParserPool pool(2);
  {
    std::vector<ParserPool::Lease> leases;
    for (int i = 0; i < 5; ++i) leases.push_back(pool.Acquire());
  }
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(ParserPoolTest, ServesReadingsOnSeveralThreadsAtOnce) {
  ParserPool pool(3);
  const std::string small = ArrayOf(100), large = ArrayOf(50'000);
  {
    // Leaving this block joins the threads, so the captured references stay valid and the leases
    // are back before Idle() is read.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto lease = pool.Acquire();
          Parse(*lease, (i + t) % 7 == 0 ? large : small);
        }
      });
    }
  }
  EXPECT_LE(pool.Idle(), 3u);
}

}  // namespace
}  // namespace corvath::metrics::core
