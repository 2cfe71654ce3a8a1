#include "admission.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

// One waiting coroutine. It sleeps on its own timer: the deadline expires it, a granted token
// cancels it, and `granted` (written under the pool's lock) says which of the two happened.
struct TokenPool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // expires at the deadline, or is cancelled by a grant
  bool granted = false;      // a token was handed over; set once, under the lock
  Waiter* prev = nullptr;    // queue links: the queue lives in the waiters themselves
  Waiter* next = nullptr;
};

TokenPool::TokenPool(std::int64_t tokens) : free_(tokens < 0 ? 0 : tokens) {}

// Not a coroutine itself: the deadline starts now, and a waiting request keeps one frame fewer.
asio::awaitable<bool> TokenPool::Take(std::chrono::nanoseconds wait) {
  return Wait(DeadlineAfter(wait));
}

asio::awaitable<void> TokenPool::Take() {
  co_await Wait(asio::steady_timer::time_point::max());
}

// A wait too long to add to the clock means no deadline at all; adding it anyway would overflow.
// A negative wait cannot underflow, since the steady clock never reads below its epoch.
asio::steady_timer::time_point TokenPool::DeadlineAfter(std::chrono::nanoseconds wait) {
  using TimePoint = asio::steady_timer::time_point;
  const TimePoint now = asio::steady_timer::clock_type::now();
  if (wait >= TimePoint::max() - now) return TimePoint::max();
  return now + std::chrono::duration_cast<asio::steady_timer::duration>(wait);
}

bool TokenPool::TryTakeLocked() {
  // Someone already waiting has the first claim on any token.
  if (head_ != nullptr || free_.load(std::memory_order_relaxed) <= 0) return false;
  free_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

asio::awaitable<bool> TokenPool::Wait(asio::steady_timer::time_point deadline) {
  Waiter w(co_await asio::this_coro::executor);
  w.timer.expires_at(deadline);
  co_return co_await AsyncGrant(w);
}

// The same wait as Take's, in one frame that also makes the guard.
asio::awaitable<TokenPool::Token> TokenPool::Acquire(std::chrono::nanoseconds wait) {
  Waiter w(co_await asio::this_coro::executor);
  w.timer.expires_at(DeadlineAfter(wait));
  const bool got = co_await AsyncGrant(w);
  co_return got ? Token(*this) : Token();
}

// The timer is started under the lock, so a Put on another thread can never cancel it before the
// wait is registered; the completion re-reads `granted` under the lock to settle a race between an
// expiring deadline and a grant.
asio::awaitable<bool> TokenPool::AsyncGrant(Waiter& w) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &w](auto handler) {
        std::unique_lock lock(mu_);
        if (TryTakeLocked()) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler, w.timer.get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
          return;
        }
        Enqueue(w);
        w.timer.async_wait([this, &w, h = std::move(handler)](boost::system::error_code) mutable {
          bool got = false;
          {
            std::lock_guard guard(mu_);
            got = w.granted;
            if (!got) Unlink(w);
          }
          std::move(h)(got);
        });
      },
      asio::use_awaitable);
}

void TokenPool::Put() {
  std::lock_guard guard(mu_);
  if (Waiter* w = head_) {
    Unlink(*w);
    w->granted = true;
    w->timer.cancel();
    return;
  }
  free_.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t TokenPool::Available() const {
  return free_.load(std::memory_order_relaxed);
}

std::int64_t TokenPool::Waiting() const {
  return waiting_.load(std::memory_order_relaxed);
}

void TokenPool::Enqueue(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  (tail_ ? tail_->next : head_) = &w;
  tail_ = &w;
  waiting_.fetch_add(1, std::memory_order_relaxed);
}

void TokenPool::Unlink(Waiter& w) {
  (w.prev ? w.prev->next : head_) = w.next;
  (w.next ? w.next->prev : tail_) = w.prev;
  w.prev = w.next = nullptr;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

InFlightCounter::InFlightCounter(std::int64_t capacity) : capacity_(capacity), slots_(capacity) {}

asio::awaitable<void> InFlightCounter::CountIn() {
  co_await slots_.Take();
}

asio::awaitable<InFlightCounter::Entry> InFlightCounter::Enter() {
  co_await slots_.Take();
  co_return Entry(*this);
}

void InFlightCounter::CountOut() {
  slots_.Put();
}

std::int64_t InFlightCounter::Len() const {
  return capacity_ - slots_.Available();
}
