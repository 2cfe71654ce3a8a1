// The token pool's queue and counts; the waits themselves are in the header, as deferred
// operations.
#include "admission.hpp"

namespace asio = boost::asio;

TokenPool::TokenPool(std::int64_t tokens, std::chrono::nanoseconds linger)
    : tokens_(tokens < 0 ? 0 : tokens),
      linger_(std::chrono::duration_cast<asio::steady_timer::duration>(linger)),
      free_(tokens < 0 ? 0 : tokens) {}

bool TokenPool::TryTakeLocked() {
  // Someone already waiting has the first claim on any token.
  if (head_ != nullptr || free_.load(std::memory_order_relaxed) <= 0) return false;
  free_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void TokenPool::Put() {
  std::lock_guard guard(mu_);
  if (Waiter* w = head_) {
    Unlink(*w);
    w->granted_ = true;
    w->timer_->cancel();
    return;
  }
  free_.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t TokenPool::Held() const {
  return tokens_ - free_.load(std::memory_order_relaxed);
}

std::int64_t TokenPool::Waiting() const {
  return waiting_.load(std::memory_order_relaxed);
}

void TokenPool::Enqueue(Waiter& w) {
  w.pool_ = this;
  w.prev_ = tail_;
  w.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &w;
  tail_ = &w;
  waiting_.fetch_add(1, std::memory_order_relaxed);
}

void TokenPool::Unlink(Waiter& w) {
  (w.prev_ ? w.prev_->next_ : head_) = w.next_;
  (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.pool_ = nullptr;
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void TokenPool::Leave(Waiter& w) {
  std::lock_guard guard(mu_);
  if (w.pool_ == this) Unlink(w);
}

// Read without the lock: a waiter goes either after its wait has completed (unlinked before the
// completion was handed on) or with its io_context's threads stopped, never while a grant runs.
TokenPool::Waiter::~Waiter() {
  if (pool_ != nullptr) pool_->Leave(*this);
}

InFlightCounter::InFlightCounter(std::int64_t capacity) : slots_(capacity) {}
