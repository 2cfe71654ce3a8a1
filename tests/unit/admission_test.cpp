// The token pool and the in-flight counter, driven as the handler drives them: a waiter kept in
// the waiting coroutine, an awaited take that completes with the token, and a guard that gives it
// back when it goes.
#include "admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "io_loop.hpp"
#include "sleep.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using Token = TokenPool::Token;

namespace {

constexpr nanoseconds kNoDeadline = nanoseconds::max();

// Ids in the order their coroutines got what they waited for, with what they got: kept until the
// test gives it back, oldest first.
class Arrivals {
 public:
  void Add(int id, Token token) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    tokens_.push_back(std::move(token));
  }
  std::vector<int> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::size_t Size() { return Ids().size(); }
  // Gives back the token held longest (outside the lock: giving back may hand it on).
  void ReleaseOldest() {
    std::optional<Token> oldest;
    {
      std::lock_guard lock(mu_);
      if (released_ == tokens_.size()) return;
      oldest.emplace(std::move(tokens_[released_++]));
    }
  }

 private:
  std::mutex mu_;
  std::vector<int> ids_;
  std::vector<Token> tokens_;
  std::size_t released_ = 0;  // tokens_ before this one are empty: given back
};

// Takes `n` tokens that are at hand and keeps them for the caller.
asio::awaitable<std::vector<Token>> TakeAtHand(TokenPool& pool, int n) {
  std::vector<Token> held;
  TokenPool::Waiter waiter;
  for (int i = 0; i < n; ++i) held.push_back(co_await pool.AsyncTake(waiter, 0ns));
  co_return held;
}

// Holds `token` for `d`, then gives it back.
asio::awaitable<void> ReleaseAfter(Token token, Clock::duration d) {
  const Token held = std::move(token);
  co_await Sleep(d);
}

// Takes a token with the deadline `wait` and records whether it came, keeping it.
asio::awaitable<void> TakeAndRecord(TokenPool& pool, int id, nanoseconds wait, Arrivals& got,
                                    std::atomic<int>& gave_up) {
  TokenPool::Waiter waiter;
  Token token = co_await pool.AsyncTake(waiter, wait);
  if (token) {
    got.Add(id, std::move(token));
  } else {
    ++gave_up;
  }
}

TEST(TokenPoolTest, HandsTokensToWaitersInTheOrderTheyBeganToWait) {
  TokenPool pool(5);
  Arrivals got;
  std::atomic<int> gave_up{0};
  IoLoop loop(2);
  std::vector<Token> held = loop.Await(TakeAtHand(pool, 5));
  // Waits with and without a deadline share one queue; waiter 2 leaves at its deadline from the
  // middle of it.
  const nanoseconds waits[] = {kNoDeadline, 30s, 200ms, kNoDeadline, 30s, 30s};
  for (int i = 0; i < 6; ++i) {
    loop.Spawn(TakeAndRecord(pool, i, waits[i], got, gave_up));
    ASSERT_TRUE(Eventually([&] { return pool.Waiting() + gave_up == i + 1; })) << "waiter " << i;
  }
  ASSERT_TRUE(Eventually([&] { return gave_up == 1; }));
  EXPECT_EQ(pool.Waiting(), 5);

  for (std::size_t k = 1; k <= 5; ++k) {
    held.pop_back();
    ASSERT_TRUE(Eventually([&] { return got.Size() == k; }));
    EXPECT_EQ(pool.Held(), 5) << "a token given back while someone waits goes to the waiter";
  }
  EXPECT_EQ(got.Ids(), (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_EQ(pool.Waiting(), 0);
  got.ReleaseOldest();
  EXPECT_EQ(pool.Held(), 4);
}

// Waits for a token and says whether it got one, and whether it resumed inside its own strand.
asio::awaitable<std::pair<bool, bool>> TakeOnStrand(TokenPool& pool, nanoseconds wait) {
  TokenPool::Waiter waiter;
  const Token token = co_await pool.AsyncTake(waiter, wait);
  const auto ex = co_await asio::this_coro::executor;
  const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  co_return std::pair{static_cast<bool>(token), strand && strand->running_in_this_thread()};
}

// However a wait ends (a token given back from another thread, its deadline, its deadline and
// the pause after it), the coroutine resumes on its own executor, not on whichever thread ran
// the wait's timer.
TEST(TokenPoolTest, AWaitResumesOnItsCoroutinesOwnStrand) {
  struct Case {
    nanoseconds linger;
    nanoseconds wait;
    bool given_back;
  };
  for (const Case c :
       {Case{0ns, kNoDeadline, true}, Case{0ns, 50ms, false}, Case{20ms, 50ms, false}}) {
    TokenPool pool(1, c.linger);
    IoLoop loop(4);
    std::vector<Token> held = loop.Await(TakeAtHand(pool, 1));
    std::future<std::pair<bool, bool>> waited = loop.Start(TakeOnStrand(pool, c.wait));
    if (c.given_back) {
      ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
      held.clear();
    }
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    const auto [got, on_strand] = waited.get();
    EXPECT_EQ(got, c.given_back);
    EXPECT_TRUE(on_strand) << "linger " << c.linger.count() << " ns, given back " << c.given_back;
  }
}

// Gives a token back and at once tries to take one, as a request arriving just then would.
asio::awaitable<bool> GiveBackThenTakeAtOnce(TokenPool& pool, Token token) {
  { const Token back = std::move(token); }
  TokenPool::Waiter waiter;
  const Token again = co_await pool.AsyncTake(waiter, 0ns);
  co_return static_cast<bool>(again);
}

TEST(TokenPoolTest, NewcomerNeverOvertakesAWaiter) {
  TokenPool pool(1);
  Arrivals got;
  std::atomic<int> gave_up{0};
  IoLoop loop(2);
  std::vector<Token> held = loop.Await(TakeAtHand(pool, 1));
  loop.Spawn(TakeAndRecord(pool, 7, kNoDeadline, got, gave_up));
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));

  EXPECT_FALSE(loop.Await(GiveBackThenTakeAtOnce(pool, std::move(held.back()))));
  ASSERT_TRUE(Eventually([&] { return got.Size() == 1; }));
  EXPECT_EQ(pool.Held(), 1) << "the waiter holds the one token";
  EXPECT_EQ(pool.Waiting(), 0);
}

struct TakeOutcome {
  Token token;
  Clock::duration took;
};

asio::awaitable<TakeOutcome> TimedTake(TokenPool& pool, nanoseconds wait) {
  const auto start = Clock::now();
  TokenPool::Waiter waiter;
  Token token = co_await pool.AsyncTake(waiter, wait);
  co_return TakeOutcome{std::move(token), Clock::now() - start};
}

// When `give_back_after` is set, takes one token of `pool` (made with one more than those at hand)
// into another coroutine that gives it back then.
void Prepare(IoLoop& loop, TokenPool& pool, std::optional<Clock::duration> give_back_after) {
  if (!give_back_after) return;
  std::vector<Token> one = loop.Await(TakeAtHand(pool, 1));
  loop.Spawn(ReleaseAfter(std::move(one.back()), *give_back_after));
  ASSERT_EQ(pool.Held(), 1);
}

struct TakeCase {
  const char* name;
  std::int64_t free;  // tokens at hand when the take begins (a negative count makes none)
  nanoseconds wait;
  std::optional<Clock::duration> give_back_after;  // another coroutine gives a token back then
  bool got;
  Clock::duration at_least;
  std::int64_t left;  // tokens at hand afterwards, with the taken token still held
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
    {"given back during the wait", 0, 10s, 50ms, true, 45ms, 0},
    {"given back during the longest wait", 0, kNoDeadline, 50ms, true, 45ms, 0},
};

TEST(TokenPoolTest, TakeEndsOnTokenOrDeadline) {
  for (const TakeCase& c : kTakeCases) {
    SCOPED_TRACE(c.name);
    TokenPool pool(c.free + (c.give_back_after ? 1 : 0));
    const std::int64_t tokens = std::max<std::int64_t>(c.free, 0) + (c.give_back_after ? 1 : 0);
    IoLoop loop(2);
    Prepare(loop, pool, c.give_back_after);
    const TakeOutcome out = loop.Await(TimedTake(pool, c.wait));
    EXPECT_EQ(static_cast<bool>(out.token), c.got);
    EXPECT_GE(out.took, c.at_least);
    EXPECT_LT(out.took, 2s);  // at once, or well before a long deadline
    EXPECT_EQ(tokens - pool.Held(), c.left);
    EXPECT_EQ(pool.Waiting(), 0);
  }
}

// A pool whose waits linger (the refusal's pause before a 503): a wait that reaches its deadline
// ends that much later, without a token even when one comes back meanwhile (it has left the queue,
// so the token stays in the pool for the next taker); a wait that gets its token ends at once.
TEST(TokenPoolTest, AWaitLingersAfterItsDeadlineOnly) {
  {
    TokenPool pool(1, 150ms);
    IoLoop loop(2);
    Prepare(loop, pool, 100ms);  // given back during the linger
    const TakeOutcome out = loop.Await(TimedTake(pool, 50ms));
    EXPECT_FALSE(out.token);
    EXPECT_GE(out.took, 195ms);  // the deadline, then the linger
    EXPECT_LT(out.took, 2s);
    EXPECT_EQ(pool.Held(), 0) << "the token given back stays in the pool";
    EXPECT_EQ(pool.Waiting(), 0);
  }
  {
    TokenPool pool(1, 10s);
    IoLoop loop(2);
    Prepare(loop, pool, 50ms);  // given back before the deadline
    const TakeOutcome out = loop.Await(TimedTake(pool, 5s));
    EXPECT_TRUE(out.token);
    EXPECT_LT(out.took, 2s);
  }
}

// As a message waits: one waiter kept by the caller serves a wait on one pool, then a wait on
// another, whether the first one had to wait (and made its timer) or not.
asio::awaitable<std::pair<bool, bool>> TwoWaitsWithOneWaiter(TokenPool& first,
                                                             nanoseconds first_wait,
                                                             TokenPool& second,
                                                             nanoseconds second_wait) {
  TokenPool::Waiter waiter;
  const Token a = co_await first.AsyncTake(waiter, first_wait);
  const Token b = co_await second.AsyncTake(waiter, second_wait);
  co_return std::pair{static_cast<bool>(a), static_cast<bool>(b)};
}

struct TwoWaitsCase {
  const char* name;
  std::int64_t free[2];
  nanoseconds wait[2];
  std::optional<Clock::duration> give_back_after[2];
  bool got[2];
};

const TwoWaitsCase kTwoWaitsCases[] = {
    {"first at once, second given back", {1, 0}, {10s, 10s}, {{}, 50ms}, {true, true}},
    {"first given back, second to its deadline", {0, 0}, {10s, 50ms}, {30ms, {}}, {true, false}},
    {"first to its deadline, second at once", {0, 1}, {30ms, 10s}, {{}, {}}, {false, true}},
    {"both given back", {0, 0}, {10s, 10s}, {30ms, 100ms}, {true, true}},
};

TEST(TokenPoolTest, OneWaiterServesOneWaitAfterAnother) {
  for (const TwoWaitsCase& c : kTwoWaitsCases) {
    SCOPED_TRACE(c.name);
    TokenPool first(c.free[0] + (c.give_back_after[0] ? 1 : 0));
    TokenPool second(c.free[1] + (c.give_back_after[1] ? 1 : 0));
    IoLoop loop(2);
    Prepare(loop, first, c.give_back_after[0]);
    Prepare(loop, second, c.give_back_after[1]);
    const auto [a, b] = loop.Await(TwoWaitsWithOneWaiter(first, c.wait[0], second, c.wait[1]));
    EXPECT_EQ(a, c.got[0]);
    EXPECT_EQ(b, c.got[1]);
    EXPECT_EQ(first.Waiting() + second.Waiting(), 0);
  }
}

// Takes a token that is at hand into `held`, then waits for a second one, which never comes.
asio::awaitable<void> HoldThenWait(TokenPool& pool, std::optional<Token>& held) {
  TokenPool::Waiter first, second;
  held.emplace(co_await pool.AsyncTake(first, 0ns));
  const Token never = co_await pool.AsyncTake(second, kNoDeadline);
}

// A service that stops destroys its io_contexts with coroutines still waiting in them: a waiter
// that goes so leaves the queue, and the token given back later stays in the pool instead of going
// to it.
TEST(TokenPoolTest, AWaiterThatGoesLeavesTheQueue) {
  TokenPool pool(1);
  std::optional<Token> held;
  {
    asio::io_context io;
    asio::co_spawn(io, HoldThenWait(pool, held), asio::detached);
    for (int i = 0; i < 100 && pool.Waiting() == 0; ++i) io.poll();
    ASSERT_EQ(pool.Waiting(), 1);
  }
  EXPECT_EQ(pool.Waiting(), 0);
  held.reset();
  EXPECT_EQ(pool.Held(), 0);
}

struct RaceTally {
  std::atomic<int> outcomes{0};
  std::atomic<int> taken{0};
  std::atomic<int> given_back{0};
  std::atomic<int> held{0};
  std::atomic<int> most_held{0};
};

void RaiseTo(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

// Arrives at a random moment, takes with a random short deadline (or none), and when it gets a
// token holds it for a random moment before giving it back.
asio::awaitable<void> Contend(TokenPool& pool, RaceTally& t, std::uint32_t seed, bool endless) {
  std::minstd_rand rng(seed);
  co_await Sleep(std::chrono::microseconds(rng() % 50'000));
  const nanoseconds wait = endless ? kNoDeadline : std::chrono::microseconds(rng() % 5'001);
  {
    TokenPool::Waiter waiter;
    const Token token = co_await pool.AsyncTake(waiter, wait);
    ++t.outcomes;
    if (!token) co_return;
    ++t.taken;
    RaiseTo(t.most_held, ++t.held);
    co_await Sleep(std::chrono::microseconds(rng() % 2'000));
    --t.held;  // before the token goes, so the next holder cannot be counted alongside this one
  }
  ++t.given_back;
}

class TokenPoolRaceTest : public testing::TestWithParam<std::int64_t> {};

TEST_P(TokenPoolRaceTest, EveryTakeEndsOnceAndNoTokenIsLostOrDuplicated) {
  const std::int64_t initial = GetParam();
  constexpr int kTakers = 2'000;
  TokenPool pool(initial);
  RaceTally t;
  IoLoop loop(4);
  for (int i = 0; i < kTakers; ++i) {
    // Takers without a deadline only where tokens circulate, or they would wait for ever.
    loop.Spawn(Contend(pool, t, 1'000 + i, initial > 0 && i % 10 == 0));
  }
  ASSERT_TRUE(Eventually([&] { return t.outcomes == kTakers && t.given_back == t.taken; }))
      << t.outcomes << " outcomes, " << t.taken << " taken, " << t.given_back << " given back";

  EXPECT_EQ(pool.Held(), 0) << "every token is back in the pool";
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
  TokenPool::Waiter waiter;
  in.Add(id, co_await count.AsyncCountIn(waiter));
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
    in.ReleaseOldest();
    Drain(ioc);
    EXPECT_EQ(in.Ids().back(), id);
    EXPECT_EQ(count.Len(), 3);
  }
  for (int left = 2; left >= 0; --left) {
    in.ReleaseOldest();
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
  {
    TokenPool::Waiter waiter;
    const InFlightCounter::Entry entry = co_await count.AsyncCountIn(waiter);
    RaiseTo(t.most_inside, ++t.inside);
    co_await Sleep(std::chrono::microseconds(rng() % 500));
    --t.inside;
  }
  ++t.done;
}

TEST(InFlightCounterTest, LenNeverExceedsCapacityUnderLoad) {
  constexpr int kVisitors = 300;
  InFlightCounter count(3);
  VisitTally t;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  {
    IoLoop loop(2);
    for (int i = 0; i < kVisitors; ++i) loop.Spawn(Visit(count, t, 7 + i));
    ASSERT_TRUE(Eventually([&] {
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
