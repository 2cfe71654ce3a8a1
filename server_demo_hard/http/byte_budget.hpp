// The one bound on the request bytes the service holds for all connections together: unfinished
// heads, bodies being read, decoded messages waiting for a slot and log lines waiting to be
// written. Charges are taken as the bytes arrive, and given back when they go. When the budget is
// spent, room is made by cutting the readers that hold the most and move the least, never by
// refusing the one that asks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

class ByteBudget {
 public:
  class Charge;
  class Stake;

  // Told, on any thread, that one of its stakes has been cut: `cut` wakes the reader that holds it,
  // on that reader's own thread, so the reader stops and gives its bytes up. A callback rather than
  // a base class, so the budget names nothing of whoever owns the stakes.
  class Owner {
   public:
    explicit Owner(std::function<void()> cut) : cut_(std::move(cut)) {}
    void StakeCut() const { cut_(); }

   private:
    const std::function<void()> cut_;
  };

  // A charge that stays within this many bytes is small: a request line with a few headers, a small
  // body, a log line. Small charges may use the whole budget, larger ones all but a reserve, so
  // that "/healthcheck" and small requests are still answered while large ones have spent it. One
  // connection holds at most this much of the reserve.
  static constexpr std::uint64_t kSmall = 16 * 1024;
  // What a reader may always hold, spent budget or not: a first read, which holds a
  // "/healthcheck" or a small request whole. The descriptor limit bounds how many hold it.
  static constexpr std::uint64_t kFloor = 1024;

  explicit ByteBudget(std::uint64_t limit);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool TryGrow(std::uint64_t from, std::uint64_t to, const Stake* asking);
  bool Add(std::uint64_t more, std::uint64_t ceiling);
  bool CutFor(std::uint64_t more, std::uint64_t ceiling, const Stake* asking);
  struct Listed;
  Listed* Costliest(const Stake* asking) const;
  void Force(std::uint64_t by) { used_.fetch_add(by, std::memory_order_relaxed); }
  void Shrink(std::uint64_t by) { used_.fetch_sub(by, std::memory_order_relaxed); }
  void Link(Listed& listed);
  void Unlink(Listed& listed);

  const std::uint64_t limit_;
  const std::uint64_t
      large_limit_;  // what charges beyond kSmall may fill: the limit less a reserve
  std::atomic<std::uint64_t> used_{0};
  std::mutex mu_;             // guards the list of stakes that may be cut
  Listed* stakes_ = nullptr;  // the stakes holding more than kFloor, the ones worth cutting
};

// The bytes one holder (a body, a message, a log line) has taken from a budget; given back when the
// charge goes. A charge without a budget bounds nothing and always grows: for listeners that need
// no bound (the admin listener, tests). Only its owner's thread uses it.
class [[nodiscard]] ByteBudget::Charge {
 public:
  Charge() = default;
  explicit Charge(ByteBudget* budget) : budget_(budget) {}
  Charge(Charge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept;
  ~Charge() { Resize(0); }

  // Makes the charge `bytes`. Shrinking always succeeds; growing fails, leaving the charge as it
  // was, when the budget cannot spare the difference even after cutting readers that stall.
  bool Resize(std::uint64_t bytes);
  // Moves `bytes` of this charge (at most all of it) into a charge of its own on the same budget.
  Charge Split(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class Stake;
  Charge(ByteBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}

  ByteBudget* budget_ = nullptr;  // null: nothing is bounded
  std::uint64_t bytes_ = 0;
};

// What a connection's reader holds while a request comes in (its read buffer, a body being read):
// the one kind of charge that others may cut when the budget is spent, since its client may have
// stopped sending. Used by its reader's thread; cut by any thread, which gives its bytes back at
// once and tells the owner.
class ByteBudget::Stake {
 public:
  Stake(ByteBudget* budget, const Owner* owner) : budget_(budget), owner_(owner) {}
  Stake(const Stake&) = delete;
  Stake& operator=(const Stake&) = delete;
  ~Stake();

  // Makes the stake `bytes`. Up to kFloor always succeeds; beyond it the budget may cut other
  // stakes to make room. Fails once this stake has been cut.
  bool Resize(std::uint64_t bytes);
  // Moves `bytes` of the stake (at most all of it) into a plain charge: a body read whole is no
  // longer a reader's to lose. A stake cut meanwhile hands the body a charge all the same.
  Charge Split(std::uint64_t bytes);
  // Bytes arrived: the stake moves, so it is cut after those that do not.
  void Progressed();
  bool Cut() const { return bytes_.load(std::memory_order_acquire) == kCut; }
  std::uint64_t bytes() const;

 private:
  friend class ByteBudget;
  static constexpr std::uint64_t kCut = ~std::uint64_t{0};  // bytes_ once cut

  void Moved(std::uint64_t from, std::uint64_t to);
  void Delist();

  // Every waiting connection holds a stake, mostly of nothing: what only a listed stake needs is
  // made when it is listed.
  ByteBudget* const budget_;  // null: nothing is bounded
  const Owner* const owner_;  // told when the stake is cut; may be null
  std::atomic<std::uint64_t> bytes_{0};
  Listed* listed_ = nullptr;  // its entry in the budget's list while above kFloor (or cut there)
};
