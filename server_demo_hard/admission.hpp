// Admission control: a first-come-first-served token pool with an optional deadline, and the
// in-flight counter built on it.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

// A pool of identical tokens that coroutines take and put back. Waiters are served strictly in
// the order they began to wait: a token put back goes straight to the longest waiter, and a new
// arrival never overtakes someone already waiting. A take with a deadline ends on exactly one of
// token or deadline, even when the two race on different threads.
class TokenPool {
 public:
  class Token;
  class Waiter;

  explicit TokenPool(std::int64_t tokens);
  TokenPool(const TokenPool&) = delete;
  TokenPool& operator=(const TokenPool&) = delete;

  // Waits for a token at most `wait`; true when one was taken, false when the deadline came first.
  boost::asio::awaitable<bool> Take(std::chrono::nanoseconds wait);
  // Waits for a token without a time limit.
  boost::asio::awaitable<void> Take();
  // Puts one token back: hands it to the longest waiter, or returns it to the pool.
  void Put();

  // The same wait as Take's without a coroutine frame of its own: `waiter` holds its state and
  // lives in the caller's frame (a waiting request keeps nothing else of the pool's), for as long
  // as the wait lasts. `co_await` the returned operation once; true when a token was taken. A wait
  // of nanoseconds::max() has no deadline. One waiter serves one wait at a time.
  auto AsyncTake(Waiter& waiter, std::chrono::nanoseconds wait);

  // Tokens lying in the pool right now (not those held or already handed to a waiter).
  std::int64_t Available() const;
  // Coroutines waiting right now.
  std::int64_t Waiting() const;

 private:
  static boost::asio::steady_timer::time_point DeadlineAfter(std::chrono::nanoseconds wait);
  template <typename Handler>
  void StartWait(Waiter& w, boost::asio::steady_timer::time_point deadline, Handler handler);
  bool TryTakeLocked();
  void Enqueue(Waiter& w);
  void Unlink(Waiter& w);

  mutable std::mutex mu_;   // guards the queue, the counts and every waiter's timer
  Waiter* head_ = nullptr;  // longest waiter; waiters live in the waiting coroutines' frames
  Waiter* tail_ = nullptr;  // newest waiter
  std::atomic<std::int64_t> free_;        // tokens in the pool; read without the lock by Available
  std::atomic<std::int64_t> waiting_{0};  // length of the queue, for observers
};

// One wait for a token. It sleeps on its own timer: the deadline expires it, a granted token
// cancels it, and `granted_` (written under the pool's lock) says which of the two happened. The
// timer is made on the waiting coroutine's executor when it first has to wait.
class TokenPool::Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  friend class TokenPool;
  std::optional<boost::asio::steady_timer> timer_;  // the deadline, or cancelled by a grant
  bool granted_ = false;    // a token was handed over; set once per wait, under the lock
  Waiter* prev_ = nullptr;  // queue links: the queue lives in the waiters themselves
  Waiter* next_ = nullptr;
};

inline auto TokenPool::AsyncTake(Waiter& waiter, std::chrono::nanoseconds wait) {
  return boost::asio::async_initiate<const boost::asio::deferred_t, void(bool)>(
      [this, &waiter, deadline = DeadlineAfter(wait)](auto handler) {
        StartWait(waiter, deadline, std::move(handler));
      },
      boost::asio::deferred);
}

// The timer is started under the lock, so a Put on another thread can never cancel it before the
// wait is registered; the completion re-reads `granted_` under the lock to settle a race between an
// expiring deadline and a grant.
template <typename Handler>
void TokenPool::StartWait(Waiter& w, boost::asio::steady_timer::time_point deadline,
                          Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  std::unique_lock lock(mu_);
  if (TryTakeLocked()) {
    lock.unlock();
    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
    return;
  }
  if (!w.timer_) w.timer_.emplace(ex);
  w.granted_ = false;
  w.timer_->expires_at(deadline);
  Enqueue(w);
  w.timer_->async_wait([this, &w, h = std::move(handler)](boost::system::error_code) mutable {
    bool got = false;
    {
      std::lock_guard guard(mu_);
      got = w.granted_;
      if (!got) Unlink(w);
    }
    std::move(h)(got);
  });
}

// A token taken from a pool, put back when the guard goes (on every path out of its scope).
class [[nodiscard]] TokenPool::Token {
 public:
  Token() = default;
  // Owns the token `taken` says was just taken from `pool`; an empty guard otherwise.
  Token(TokenPool& pool, bool taken) : pool_(taken ? &pool : nullptr) {}
  Token(Token&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  Token& operator=(Token&&) = delete;
  ~Token() {
    if (pool_) pool_->Put();
  }
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  TokenPool* pool_ = nullptr;  // the pool it goes back to; null when none was taken
};

// The number of message requests inside the service. Counting in waits, first come first served,
// while `capacity` requests are already inside; Len never waits.
class InFlightCounter {
 public:
  class Entry;

  explicit InFlightCounter(std::int64_t capacity);

  boost::asio::awaitable<void> CountIn();
  // CountIn without a frame of its own, `waiter` kept by the caller as for TokenPool::AsyncTake.
  auto AsyncCountIn(TokenPool::Waiter& waiter) {
    return slots_.AsyncTake(waiter, std::chrono::nanoseconds::max());
  }
  void CountOut();
  std::int64_t Len() const;

 private:
  const std::int64_t capacity_;  // most requests counted at once
  TokenPool slots_;              // one token per request that may still count in
};

// A request counted in, counted out when the guard goes. Made right after the count-in completes.
class [[nodiscard]] InFlightCounter::Entry {
 public:
  explicit Entry(InFlightCounter& counter) : counter_(&counter) {}
  Entry(Entry&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  Entry& operator=(Entry&&) = delete;
  ~Entry() {
    if (counter_) counter_->CountOut();
  }

 private:
  InFlightCounter* counter_;  // null once moved from
};
