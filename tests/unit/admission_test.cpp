#include "admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

// An io_context run by several threads, as the service runs it. Tests wait for their own
// completions before it ends; whatever is still pending then is abandoned, so a fault can fail a
// test but never hang it.
class Loop {
 public:
  explicit Loop(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run_for(20s); });
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& ctx() { return ioc_; }
  void Spawn(asio::awaitable<void> a) { asio::co_spawn(ioc_, std::move(a), asio::detached); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

// Polls `done` from the test thread for at most five seconds.
template <typename Pred>
bool WaitUntil(Pred done) {
  const auto end = Clock::now() + 5s;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Ids in the order their coroutines got what they waited for.
class Arrivals {
 public:
  void Add(int id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::vector<int> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::size_t Size() { return Ids().size(); }

 private:
  std::mutex mu_;
  std::vector<int> ids_;
};

// Takes a token, with the deadline `wait` or without one, and records whether it came.
asio::awaitable<void> TakeAndRecord(TokenPool& pool, int id, std::optional<nanoseconds> wait,
                                    Arrivals& got, std::atomic<int>& gave_up) {
  bool taken = true;
  if (wait) {
    taken = co_await pool.Take(*wait);
  } else {
    co_await pool.Take();
  }
  if (taken) {
    got.Add(id);
  } else {
    ++gave_up;
  }
}

TEST(TokenPoolTest, HandsTokensToWaitersInTheOrderTheyBeganToWait) {
  TokenPool pool(0);
  Arrivals got;
  std::atomic<int> gave_up{0};
  Loop loop(2);
  // Both forms of Take share one queue; waiter 2 leaves at its deadline from the middle of it.
  const std::optional<nanoseconds> waits[] = {std::nullopt, 30s, 200ms, std::nullopt, 30s, 30s};
  for (int i = 0; i < 6; ++i) {
    loop.Spawn(TakeAndRecord(pool, i, waits[i], got, gave_up));
    ASSERT_TRUE(WaitUntil([&] { return pool.Waiting() + gave_up == i + 1; })) << "waiter " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return gave_up == 1; }));
  EXPECT_EQ(pool.Waiting(), 5);

  for (std::size_t k = 1; k <= 5; ++k) {
    pool.Put();
    ASSERT_TRUE(WaitUntil([&] { return got.Size() == k; }));
    EXPECT_EQ(pool.Available(), 0) << "a token put back while someone waits goes to the waiter";
  }
  EXPECT_EQ(got.Ids(), (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_EQ(pool.Waiting(), 0);
  pool.Put();
  EXPECT_EQ(pool.Available(), 1);
}

// Puts a token back and at once tries to take one, as a request arriving just then would.
asio::awaitable<bool> PutThenTakeAtOnce(TokenPool& pool) {
  pool.Put();
  co_return co_await pool.Take(0ns);
}

TEST(TokenPoolTest, NewcomerNeverOvertakesAWaiter) {
  TokenPool pool(0);
  Arrivals got;
  std::atomic<int> gave_up{0};
  Loop loop(2);
  loop.Spawn(TakeAndRecord(pool, 7, std::nullopt, got, gave_up));
  ASSERT_TRUE(WaitUntil([&] { return pool.Waiting() == 1; }));

  auto newcomer = asio::co_spawn(loop.ctx(), PutThenTakeAtOnce(pool), asio::use_future);
  ASSERT_EQ(newcomer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(newcomer.get());
  ASSERT_TRUE(WaitUntil([&] { return got.Size() == 1; }));
  EXPECT_EQ(pool.Available(), 0);
  EXPECT_EQ(pool.Waiting(), 0);
}

struct TakeOutcome {
  bool got;
  Clock::duration took;
};

asio::awaitable<TakeOutcome> TimedTake(TokenPool& pool, nanoseconds wait) {
  const auto start = Clock::now();
  const bool got = co_await pool.Take(wait);
  co_return TakeOutcome{got, Clock::now() - start};
}

asio::awaitable<void> PutAfter(TokenPool& pool, Clock::duration d) {
  co_await Sleep(d);
  pool.Put();
}

struct TakeCase {
  const char* name;
  std::int64_t tokens;
  nanoseconds wait;
  std::optional<Clock::duration> put_after;  // another coroutine puts a token back then
  bool got;
  Clock::duration at_least;
  std::int64_t left;  // Available() afterwards
};

const TakeCase kTakeCases[] = {
    {"deadline on an empty pool", 0, 50ms, {}, false, 45ms, 0},
    {"zero wait on an empty pool", 0, 0ns, {}, false, 0ms, 0},
    {"deadline already past", 0, -1s, {}, false, 0ms, 0},
    {"deadline at the far past", 0, nanoseconds::min(), {}, false, 0ms, 0},
    {"negative count makes an empty pool", -3, 50ms, {}, false, 45ms, 0},
    {"token at hand", 1, 10s, {}, true, 0ms, 0},
    {"token at hand, zero wait", 1, 0ns, {}, true, 0ms, 0},
    {"one of several tokens", 3, 10s, {}, true, 0ms, 2},
    {"put back during the wait", 0, 10s, 50ms, true, 45ms, 0},
    {"put back during the longest wait", 0, nanoseconds::max(), 50ms, true, 45ms, 0},
};

TEST(TokenPoolTest, TakeEndsOnTokenOrDeadline) {
  for (const TakeCase& c : kTakeCases) {
    SCOPED_TRACE(c.name);
    TokenPool pool(c.tokens);
    Loop loop(2);
    if (c.put_after) loop.Spawn(PutAfter(pool, *c.put_after));
    auto taken = asio::co_spawn(loop.ctx(), TimedTake(pool, c.wait), asio::use_future);
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    const TakeOutcome out = taken.get();
    EXPECT_EQ(out.got, c.got);
    EXPECT_GE(out.took, c.at_least);
    EXPECT_LT(out.took, 2s);  // at once, or well before a long deadline
    EXPECT_EQ(pool.Available(), c.left);
    EXPECT_EQ(pool.Waiting(), 0);
  }
}

// As a message waits: one waiter kept by the caller serves a wait on one pool, then a wait on
// another, whether the first one had to wait (and made its timer) or not.
asio::awaitable<std::pair<bool, bool>> TwoWaitsWithOneWaiter(TokenPool& first,
                                                             nanoseconds first_wait,
                                                             TokenPool& second,
                                                             nanoseconds second_wait) {
  TokenPool::Waiter waiter;
  const bool a = co_await first.AsyncTake(waiter, first_wait);
  const bool b = co_await second.AsyncTake(waiter, second_wait);
  co_return std::pair{a, b};
}

struct TwoWaitsCase {
  const char* name;
  std::int64_t tokens[2];
  nanoseconds wait[2];
  std::optional<Clock::duration> put_after[2];
  bool got[2];
};

const TwoWaitsCase kTwoWaitsCases[] = {
    {"first at once, second put back", {1, 0}, {10s, 10s}, {{}, 50ms}, {true, true}},
    {"first put back, second to its deadline", {0, 0}, {10s, 50ms}, {30ms, {}}, {true, false}},
    {"first to its deadline, second at once", {0, 1}, {30ms, 10s}, {{}, {}}, {false, true}},
    {"both put back", {0, 0}, {10s, 10s}, {30ms, 100ms}, {true, true}},
};

TEST(TokenPoolTest, OneWaiterServesOneWaitAfterAnother) {
  for (const TwoWaitsCase& c : kTwoWaitsCases) {
    SCOPED_TRACE(c.name);
    TokenPool first(c.tokens[0]), second(c.tokens[1]);
    Loop loop(2);
    if (c.put_after[0]) loop.Spawn(PutAfter(first, *c.put_after[0]));
    if (c.put_after[1]) loop.Spawn(PutAfter(second, *c.put_after[1]));
    auto both = asio::co_spawn(
        loop.ctx(), TwoWaitsWithOneWaiter(first, c.wait[0], second, c.wait[1]), asio::use_future);
    ASSERT_EQ(both.wait_for(5s), std::future_status::ready);
    const auto [a, b] = both.get();
    EXPECT_EQ(a, c.got[0]);
    EXPECT_EQ(b, c.got[1]);
    EXPECT_EQ(first.Waiting() + second.Waiting(), 0);
  }
}

struct RaceTally {
  std::atomic<int> outcomes{0};
  std::atomic<int> taken{0};
  std::atomic<int> put_back{0};
  std::atomic<int> held{0};
  std::atomic<int> most_held{0};
};

void RaiseTo(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

// Arrives at a random moment, takes with a random short deadline (or none), and when it gets a
// token holds it for a random moment before putting it back.
asio::awaitable<void> Contend(TokenPool& pool, RaceTally& t, std::uint32_t seed, bool endless) {
  std::minstd_rand rng(seed);
  co_await Sleep(std::chrono::microseconds(rng() % 50'000));
  bool got = true;
  if (endless) {
    co_await pool.Take();
  } else {
    got = co_await pool.Take(std::chrono::microseconds(rng() % 5'001));
  }
  ++t.outcomes;
  if (!got) co_return;
  ++t.taken;
  RaiseTo(t.most_held, ++t.held);
  co_await Sleep(std::chrono::microseconds(rng() % 2'000));
  --t.held;  // before the Put, so the next holder cannot be counted alongside this one
  pool.Put();
  ++t.put_back;
}

class TokenPoolRaceTest : public testing::TestWithParam<std::int64_t> {};

TEST_P(TokenPoolRaceTest, EveryTakeEndsOnceAndNoTokenIsLostOrDuplicated) {
  const std::int64_t initial = GetParam();
  constexpr int kTakers = 2'000;
  TokenPool pool(initial);
  RaceTally t;
  Loop loop(4);
  for (int i = 0; i < kTakers; ++i) {
    // Takers without a deadline only where tokens circulate, or they would wait for ever.
    loop.Spawn(Contend(pool, t, 1'000 + i, initial > 0 && i % 10 == 0));
  }
  ASSERT_TRUE(WaitUntil([&] { return t.outcomes == kTakers && t.put_back == t.taken; }))
      << t.outcomes << " outcomes, " << t.taken << " taken, " << t.put_back << " put back";

  EXPECT_EQ(pool.Available(), initial);
  EXPECT_EQ(pool.Waiting(), 0);
  EXPECT_LE(t.most_held, initial);
  if (initial == 0) {
    EXPECT_EQ(t.taken, 0);
  } else {
    // Both outcomes happened, so deadlines really raced the hand-overs.
    EXPECT_GT(t.taken, 0);
    EXPECT_LT(t.taken, kTakers);
  }
}

INSTANTIATE_TEST_SUITE_P(InitialTokens, TokenPoolRaceTest, testing::Values(0, 1, 4));

// Runs whatever is ready on a one-thread io_context, so each coroutine started before it is
// either through or queued afterwards.
void Drain(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

asio::awaitable<void> CountInAndRecord(InFlightCounter& count, int id, Arrivals& in) {
  co_await count.CountIn();
  in.Add(id);
}

TEST(InFlightCounterTest, CountsAndAdmitsWaitersAtCapacityInArrivalOrder) {
  InFlightCounter count(3);
  Arrivals in;
  asio::io_context ioc;
  EXPECT_EQ(count.Len(), 0);
  for (int id = 0; id < 7; ++id) {
    asio::co_spawn(ioc, CountInAndRecord(count, id, in), asio::detached);
    Drain(ioc);
    EXPECT_EQ(count.Len(), std::min(id + 1, 3));
  }
  EXPECT_EQ(in.Ids(), (std::vector<int>{0, 1, 2}));

  for (int id = 3; id < 7; ++id) {
    count.CountOut();
    Drain(ioc);
    EXPECT_EQ(in.Ids().back(), id);
    EXPECT_EQ(count.Len(), 3);
  }
  for (int left = 2; left >= 0; --left) {
    count.CountOut();
    EXPECT_EQ(count.Len(), left);
  }
  EXPECT_EQ(in.Size(), 7u);
}

struct VisitTally {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> done{0};
};

asio::awaitable<void> Visit(InFlightCounter& count, VisitTally& t, std::uint32_t seed) {
  std::minstd_rand rng(seed);
  co_await count.CountIn();
  RaiseTo(t.most_inside, ++t.inside);
  co_await Sleep(std::chrono::microseconds(rng() % 500));
  --t.inside;
  count.CountOut();
  ++t.done;
}

TEST(InFlightCounterTest, LenNeverExceedsCapacityUnderLoad) {
  constexpr int kVisitors = 300;
  InFlightCounter count(3);
  VisitTally t;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  {
    Loop loop(2);
    for (int i = 0; i < kVisitors; ++i) loop.Spawn(Visit(count, t, 7 + i));
    ASSERT_TRUE(WaitUntil([&] {
      const std::int64_t len = count.Len();
      lowest = std::min(lowest, len);
      highest = std::max(highest, len);
      return t.done == kVisitors;
    }));
  }
  EXPECT_GE(lowest, 0);
  EXPECT_LE(highest, 3);
  EXPECT_LE(t.most_inside, 3);
  EXPECT_EQ(count.Len(), 0);
}

}  // namespace
