// The byte budget when it is spent: a reader's first read always fits, a newcomer makes room by
// cutting the reader that holds the most and moves the least (never itself, never a plain charge),
// and every byte comes back once its holders are gone, cut or not.
#include "byte_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kLimit = 1 << 20;
constexpr std::uint64_t kKiB = 1024;

// Counts the cuts it is told of.
struct CountingOwner final : ByteBudget::Owner {
  void StakeCut() override { ++cuts; }
  int cuts = 0;
};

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
  CountingOwner owner;
  // Two stalled holders fill what large charges may use; the larger is the one to go.
  ByteBudget::Stake small(&budget, &owner);
  ByteBudget::Stake large(&budget, &owner);
  ASSERT_TRUE(small.Resize(200 * kKiB));
  ASSERT_TRUE(large.Resize(600 * kKiB));
  ByteBudget::Stake newcomer(&budget, &owner);
  ASSERT_TRUE(newcomer.Resize(200 * kKiB));
  EXPECT_TRUE(large.Cut());
  EXPECT_FALSE(small.Cut());
  EXPECT_EQ(owner.cuts, 1);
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

}  // namespace
