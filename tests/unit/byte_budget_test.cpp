// The byte budget when it is spent: a reader's first read always fits, a newcomer makes room by
// cutting the reader that holds the most and moves the least (never itself, never a plain charge),
// and every byte comes back once its holders are gone, cut or not.
#include "byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kLimit = 1 << 20;
constexpr std::uint64_t kKiB = 1024;

TEST(ByteBudget, AFirstReadFitsWhateverTheBudgetHolds) {
  ByteBudget budget(kLimit);
  // Large holders fill all but the reserve, small ones the reserve.
  std::vector<ByteBudget::Charge> spent;
  spent.emplace_back(&budget);
  ASSERT_TRUE(spent.back().Resize(kLimit - kLimit / 8));
  while (budget.Used() < kLimit) {
    spent.emplace_back(&budget);
    ASSERT_TRUE(spent.back().Resize(ByteBudget::kSmall));
  }
  ByteBudget::Stake newcomer(&budget, nullptr);
  EXPECT_TRUE(newcomer.Resize(ByteBudget::kFloor)) << "a healthcheck's head is never refused";
  EXPECT_FALSE(newcomer.Resize(ByteBudget::kFloor + 1)) << "plain charges are never cut";
  EXPECT_FALSE(newcomer.Cut());
}

TEST(ByteBudget, ANewcomerCutsTheStakeThatHoldsMostAndMovesLeast) {
  ByteBudget budget(kLimit);
  int cuts = 0;
  const ByteBudget::Owner owner([&cuts] { ++cuts; });
  // Two stalled holders fill what large charges may use; the larger is the one to go.
  ByteBudget::Stake small(&budget, &owner);
  ByteBudget::Stake large(&budget, &owner);
  ASSERT_TRUE(small.Resize(200 * kKiB));
  ASSERT_TRUE(large.Resize(600 * kKiB));
  ByteBudget::Stake newcomer(&budget, &owner);
  ASSERT_TRUE(newcomer.Resize(200 * kKiB));
  EXPECT_TRUE(large.Cut());
  EXPECT_FALSE(small.Cut());
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(budget.Used(), 400 * kKiB) << "the cut stake's bytes came back at once";
  EXPECT_FALSE(large.Resize(700 * kKiB)) << "a cut stake grows no more";
}

TEST(ByteBudget, AStakeThatMovesOutlastsOneThatStalls) {
  ByteBudget budget(kLimit);
  ByteBudget::Stake stalled(&budget, nullptr);
  ByteBudget::Stake moving(&budget, nullptr);
  ASSERT_TRUE(stalled.Resize(400 * kKiB));
  ASSERT_TRUE(moving.Resize(400 * kKiB));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  moving.Progressed();
  ByteBudget::Stake newcomer(&budget, nullptr);
  ASSERT_TRUE(newcomer.Resize(200 * kKiB));
  EXPECT_TRUE(stalled.Cut());
  EXPECT_FALSE(moving.Cut());
}

TEST(ByteBudget, EveryByteComesBackCutOrNot) {
  ByteBudget budget(kLimit);
  {
    ByteBudget::Stake reader(&budget, nullptr);
    ASSERT_TRUE(reader.Resize(500 * kKiB));
    ByteBudget::Charge body = reader.Split(300 * kKiB);
    EXPECT_EQ(body.bytes(), 300 * kKiB);
    EXPECT_EQ(reader.bytes(), 200 * kKiB);
    ByteBudget::Stake other(&budget, nullptr);
    ASSERT_TRUE(other.Resize(500 * kKiB));  // cuts the reader
    ASSERT_TRUE(reader.Cut());
    ByteBudget::Charge late = reader.Split(100 * kKiB);
    EXPECT_EQ(late.bytes(), 100 * kKiB) << "a body read whole keeps a charge after a cut";
  }
  EXPECT_EQ(budget.Used(), 0u);
}

// Readers on several threads grow, shrink and split their stakes while each one's growth cuts the
// others': whoever changes a stake first settles the count, so every byte still comes back. Run
// under ThreadSanitizer too.
TEST(ByteBudget, CutsRaceWithTheirOwnersWithoutLosingAByte) {
  ByteBudget budget(256 * kKiB);
  std::atomic<int> cuts{0};
  const ByteBudget::Owner owner([&cuts] { cuts.fetch_add(1); });
  std::atomic<bool> go{false};  // the readers start together, so their stakes overlap
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&budget, &owner, &go, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 20000; ++round) {
        ByteBudget::Stake stake(&budget, &owner);
        for (std::uint64_t size = 2 * kKiB; size <= 128 * kKiB; size *= 2) {
          if (!stake.Resize(size + static_cast<std::uint64_t>(t))) break;
          stake.Progressed();
        }
        ByteBudget::Charge body = stake.Split(kKiB);
        (void)stake.Resize(ByteBudget::kFloor);
      }
    });
  }
  go.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_GT(cuts.load(), 0) << "the readers never had to make room";
}

}  // namespace
