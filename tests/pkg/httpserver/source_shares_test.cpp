// Each client address's share of a shared queue.
#include "pkg/httpserver/source_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace corvath::httpserver {
namespace {

TEST(SourceShares, EachSourceGetsItsOwnCapAndEveryShareGoesBack) {
  SourceShares shares(3);
  std::vector<SourceShares::Share> flood;
  for (int i = 0; i < 3; ++i) {
    auto s = shares.Take("192.0.2.7");
    ASSERT_TRUE(s) << i;
    flood.push_back(std::move(*s));
  }
  EXPECT_FALSE(shares.Take("192.0.2.7")) << "the flooding source is at its cap";
  EXPECT_EQ(shares.Held("192.0.2.7"), 3u);
  // Another address, and the same host by another form, are other sources.
  for (const std::string other : {"192.0.2.8", "::ffff:192.0.2.7", "2001:db8::1"}) {
    auto s = shares.Take(other);
    ASSERT_TRUE(s) << other;
    EXPECT_EQ(shares.Held(other), 1u);
  }
  // Moved, a share still counts once; gone or replaced, it frees a place.
  SourceShares::Share moved = std::move(flood.back());
  flood.pop_back();
  EXPECT_FALSE(shares.Take("192.0.2.7"));
  { SourceShares::Share gone = std::move(moved); }
  EXPECT_EQ(shares.Held("192.0.2.7"), 2u);
  flood.back() = std::move(*shares.Take("192.0.2.8"));
  EXPECT_EQ(shares.Held("192.0.2.7"), 1u);
  EXPECT_EQ(shares.Held("192.0.2.8"), 1u);
  flood.pop_back();
  EXPECT_EQ(shares.Held("192.0.2.8"), 0u);
  flood.push_back(std::move(*shares.Take("192.0.2.7")));
  EXPECT_TRUE(shares.Take("192.0.2.7"));  // taken and at once given back
  flood.clear();
  EXPECT_EQ(shares.Held("192.0.2.7"), 0u);
}

TEST(SourceShares, NoCapAndSharesThatOutliveTheirCounter) {
  std::optional<SourceShares::Share> late;
  {
    SourceShares unlimited(0);
    std::vector<SourceShares::Share> many;
    for (int i = 0; i < 100; ++i) many.push_back(std::move(*unlimited.Take("192.0.2.1")));
    EXPECT_EQ(unlimited.Held("192.0.2.1"), 100u);
    late = unlimited.Take("192.0.2.1");
  }
  late.reset();  // given back to counts its owner no longer has
}

TEST(SourceShares, ConcurrentTakersOfOneSourceNeverPassTheCap) {
  SourceShares shares(4);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5000; ++round) {
        auto s = shares.Take("198.51.100.3");
        if (!s) continue;
        const int now = ++holding;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --holding;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(shares.Held("198.51.100.3"), 0u);
}

}  // namespace
}  // namespace corvath::httpserver
