// Admission control: a first-come-first-served token pool with an optional deadline, and the
// in-flight counter built on it.
#pragma once

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "timer_grid.hpp"

// A pool of identical tokens that coroutines take and put back. Waiters are served strictly in
// the order they began to wait: a token put back goes straight to the longest waiter, and a new
// arrival never overtakes someone already waiting. A take with a deadline ends on exactly one of
// token or deadline, even when the two race on different threads.
class TokenPool {
 public:
  class Token;
  class Waiter;

  // A wait that reaches its deadline completes `linger` later (on the millisecond), so that what
  // its caller does then (a refusal that comes a while after the deadline) needs no timer of its
  // own.
  explicit TokenPool(std::int64_t tokens,
                     std::chrono::nanoseconds linger = std::chrono::nanoseconds::zero());
  TokenPool(const TokenPool&) = delete;
  TokenPool& operator=(const TokenPool&) = delete;

  // Waits for a token at most `wait` (nanoseconds::max(): no deadline), without a coroutine frame
  // of its own: `waiter` holds the wait's state and lives in the caller's frame for as long as the
  // wait lasts, so a waiting request keeps nothing else of the pool's. `co_await` the returned
  // operation once: it completes with the token, or an empty one when the deadline came first.
  // One waiter serves one wait at a time.
  auto AsyncTake(Waiter& waiter, std::chrono::nanoseconds wait);

  // Tokens taken and not yet put back.
  std::int64_t Held() const;
  // Coroutines waiting right now.
  std::int64_t Waiting() const;

 private:
  friend class Token;
  void Put();  // by the token that goes: to the longest waiter, or back to the pool
  template <typename Handler>
  void StartWait(Waiter& w, boost::asio::steady_timer::time_point deadline, Handler handler);
  template <typename Handler>
  void Linger(Waiter& w, Handler handler) const;
  template <typename Handler>
  static void Complete(Handler handler, Token token);
  bool TryTakeLocked();
  void Enqueue(Waiter& w);
  void Unlink(Waiter& w);
  void Leave(Waiter& w);  // by a waiter that goes: out of the queue, if still in it

  mutable std::mutex mu_;      // guards the queue, the counts and every waiter's timer
  Waiter* head_ = nullptr;     // longest waiter; waiters live in the waiting coroutines' frames
  Waiter* tail_ = nullptr;     // newest waiter
  const std::int64_t tokens_;  // tokens in all, held or not
  const boost::asio::steady_timer::duration linger_;  // after a deadline, before its completion
  std::atomic<std::int64_t> free_;        // tokens in the pool; read without the lock by Held
  std::atomic<std::int64_t> waiting_{0};  // length of the queue, for observers
};

// One wait for a token. It sleeps on its own timer: the deadline expires it, a granted token
// cancels it, and `granted_` (written under the pool's lock) says which of the two happened. The
// timer is made on the waiting coroutine's io_context when it first has to wait; its completion
// still runs on the coroutine's own executor (a strand, say), which the handler carries.
class TokenPool::Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A waiter that goes while it waits (its coroutine destroyed with the io_context it waited on,
  // as a service that stops does) leaves the queue, so no token is ever handed to it after.
  ~Waiter();

 private:
  friend class TokenPool;
  // Bound to the io_context itself rather than a polymorphic executor: 48 bytes less in every
  // waiting request's frame.
  using Timer =
      boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                        boost::asio::wait_traits<std::chrono::steady_clock>,
                                        boost::asio::io_context::executor_type>;
  std::optional<Timer> timer_;  // the deadline, or cancelled by a grant
  bool granted_ = false;        // a token was handed over; set once per wait, under the lock
  TokenPool* pool_ = nullptr;   // the pool whose queue holds it; null while not queued
  Waiter* prev_ = nullptr;      // queue links: the queue lives in the waiters themselves
  Waiter* next_ = nullptr;
};

// A token taken from a pool, or none (a wait that reached its deadline). It goes back to the pool
// when the guard goes, on every path out of its scope.
class [[nodiscard]] TokenPool::Token {
 public:
  Token() = default;
  Token(Token&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  Token& operator=(Token&&) = delete;
  ~Token() {
    if (pool_) pool_->Put();
  }
  // A token was taken.
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  friend class TokenPool;
  explicit Token(TokenPool& pool) : pool_(&pool) {}

  TokenPool* pool_ = nullptr;  // the pool it goes back to; null when none was taken
};

inline auto TokenPool::AsyncTake(Waiter& waiter, std::chrono::nanoseconds wait) {
  return boost::asio::async_initiate<const boost::asio::deferred_t, void(Token)>(
      [this, &waiter, deadline = DueAfter(wait)](auto handler) {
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
    // Never completes inside the call that starts the wait.
    boost::asio::post(boost::asio::append(std::move(handler), Token(*this)));
    return;
  }
  if (!w.timer_) {
    // Every executor the service serves on is an io_context's, or a strand over one (tests).
    w.timer_.emplace(static_cast<boost::asio::io_context&>(
        boost::asio::query(ex, boost::asio::execution::context)));
  }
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
    if (got) {
      Complete(std::move(h), Token(*this));
    } else if (linger_ > boost::asio::steady_timer::duration::zero()) {
      Linger(w, std::move(h));
    } else {
      Complete(std::move(h), Token());
    }
  });
}

// Out of the queue, the waiter's timer is its own again: no grant can cancel it any more.
template <typename Handler>
void TokenPool::Linger(Waiter& w, Handler handler) const {
  w.timer_->expires_at(OnTheMillisecond(w.timer_->expiry() + linger_));
  w.timer_->async_wait([h = std::move(handler)](boost::system::error_code) mutable {
    Complete(std::move(h), Token());
  });
}

// The timer runs its handler on the io_context. The waiting coroutine resumes on its own
// executor: right here when that is the io_context itself (always, in the service), through it
// otherwise (a strand).
template <typename Handler>
void TokenPool::Complete(Handler handler, Token token) {
  boost::asio::dispatch(boost::asio::append(std::move(handler), std::move(token)));
}

// The number of message requests inside the service. Counting in waits, first come first served,
// while `capacity` requests are already inside; Len never waits.
class InFlightCounter {
 public:
  // A request counted in; it counts out when the entry goes.
  using Entry = TokenPool::Token;

  explicit InFlightCounter(std::int64_t capacity);

  // Counts in, as TokenPool::AsyncTake waits for a token (with `waiter` kept by the caller), and
  // completes with the entry.
  auto AsyncCountIn(TokenPool::Waiter& waiter) {
    return slots_.AsyncTake(waiter, std::chrono::nanoseconds::max());
  }
  std::int64_t Len() const { return slots_.Held(); }

 private:
  TokenPool slots_;  // one token per request that may still count in
};
