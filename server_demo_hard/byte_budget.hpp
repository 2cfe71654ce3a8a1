// The one bound on the request bytes the service holds for all connections together: unfinished
// heads, bodies being read, decoded messages waiting for a slot and log lines waiting to be
// written. Charges are taken as the bytes are, and given back when they go.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class ByteBudget {
 public:
  class Charge;

  // A charge that stays within this many bytes is small: a request line with a few headers, a small
  // body, a log line. Small charges may use the whole budget, larger ones all but a reserve, so
  // that "/healthcheck" and small requests are still answered while large ones have spent it.
  static constexpr std::uint64_t kSmall = 16 * 1024;

  explicit ByteBudget(std::uint64_t limit);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool TryGrow(std::uint64_t from, std::uint64_t to);
  void Shrink(std::uint64_t by);

  const std::uint64_t limit_;
  const std::uint64_t
      large_limit_;  // what charges beyond kSmall may fill: the limit less a reserve
  std::atomic<std::uint64_t> used_{0};
};

// The bytes one holder (a connection's read buffer, a body, a message, a log line) has taken from a
// budget; given back when the charge goes. A charge without a budget bounds nothing and always
// grows: for listeners that need no bound (the admin listener, tests).
class [[nodiscard]] ByteBudget::Charge {
 public:
  Charge() = default;
  explicit Charge(ByteBudget* budget) : budget_(budget) {}
  Charge(Charge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept;
  ~Charge() { Resize(0); }

  // Makes the charge `bytes`. Shrinking always succeeds; growing fails, leaving the charge as it
  // was, when the budget cannot spare the difference.
  bool Resize(std::uint64_t bytes);
  // Moves `bytes` of this charge (at most all of it) into a charge of its own on the same budget.
  Charge Split(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

 private:
  ByteBudget* budget_ = nullptr;  // null: nothing is bounded
  std::uint64_t bytes_ = 0;
};
