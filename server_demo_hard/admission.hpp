// Admission control: a first-come-first-served token pool with an optional deadline, and the
// in-flight counter built on it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

// A pool of identical tokens that coroutines take and put back. Waiters are served strictly in
// the order they began to wait: a token put back goes straight to the longest waiter, and a new
// arrival never overtakes someone already waiting. A take with a deadline ends on exactly one of
// token or deadline, even when the two race on different threads.
class TokenPool {
 public:
  class Token;

  explicit TokenPool(std::int64_t tokens);
  TokenPool(const TokenPool&) = delete;
  TokenPool& operator=(const TokenPool&) = delete;

  // Waits for a token at most `wait`; true when one was taken, false when the deadline came first.
  boost::asio::awaitable<bool> Take(std::chrono::nanoseconds wait);
  // Waits for a token without a time limit.
  boost::asio::awaitable<void> Take();
  // Puts one token back: hands it to the longest waiter, or returns it to the pool.
  void Put();

  // Take with a deadline, for a holder that should never have to remember to put the token back:
  // the token goes back when the returned guard is destroyed. An empty guard when the deadline
  // came first.
  boost::asio::awaitable<Token> Acquire(std::chrono::nanoseconds wait);

  // Tokens lying in the pool right now (not those held or already handed to a waiter).
  std::int64_t Available() const;
  // Coroutines waiting right now.
  std::int64_t Waiting() const;

 private:
  struct Waiter;
  static boost::asio::steady_timer::time_point DeadlineAfter(std::chrono::nanoseconds wait);
  boost::asio::awaitable<bool> Wait(boost::asio::steady_timer::time_point deadline);
  boost::asio::awaitable<bool> AsyncGrant(Waiter& w);
  bool TryTakeLocked();
  void Enqueue(Waiter& w);
  void Unlink(Waiter& w);

  mutable std::mutex mu_;   // guards the queue, the counts and every waiter's timer
  Waiter* head_ = nullptr;  // longest waiter; waiters live in the waiting coroutines' frames
  Waiter* tail_ = nullptr;  // newest waiter
  std::atomic<std::int64_t> free_;        // tokens in the pool; read without the lock by Available
  std::atomic<std::int64_t> waiting_{0};  // length of the queue, for observers
};

// A token taken from a pool, put back when the guard goes (on every path out of its scope).
class [[nodiscard]] TokenPool::Token {
 public:
  Token() = default;
  explicit Token(TokenPool& pool) : pool_(&pool) {}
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
  void CountOut();
  // CountIn whose CountOut comes with the destruction of the returned guard.
  boost::asio::awaitable<Entry> Enter();
  std::int64_t Len() const;

 private:
  const std::int64_t capacity_;  // most requests counted at once
  TokenPool slots_;              // one token per request that may still count in
};

// A request counted in, counted out when the guard goes.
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
