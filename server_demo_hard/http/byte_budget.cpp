// The byte budget's shared count, the charges taken from it, and the cutting of stalled readers.
#include "byte_budget.hpp"

#include <algorithm>
#include <chrono>

namespace {

// A reserve of an eighth of the budget, and never less than one small charge, is left to small
// charges.
std::uint64_t LargeLimit(std::uint64_t limit) {
  const std::uint64_t reserve = std::max(limit / 8, ByteBudget::kSmall);
  return limit > reserve ? limit - reserve : 0;
}

std::int64_t Ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

// A stake's entry in the list of those worth cutting; owned by the stake, linked under mu_.
struct ByteBudget::Listed {
  explicit Listed(Stake& s) : stake(s) {}
  Stake& stake;
  std::atomic<std::int64_t> progress{Ticks()};  // steady-clock ticks of the last arrival
  Listed* prev = nullptr;
  Listed* next = nullptr;
  bool linked = false;  // a cut unlinks it; the stake deletes it
};

ByteBudget::ByteBudget(std::uint64_t limit) : limit_(limit), large_limit_(LargeLimit(limit)) {}

bool ByteBudget::TryGrow(std::uint64_t from, std::uint64_t to, const Stake* asking) {
  const std::uint64_t ceiling = to <= kSmall ? limit_ : large_limit_;
  const std::uint64_t more = to - from;
  if (Add(more, ceiling)) return true;
  return CutFor(more, ceiling, asking) && Add(more, ceiling);
}

bool ByteBudget::Add(std::uint64_t more, std::uint64_t ceiling) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > ceiling || more > ceiling - used) return false;
  } while (!used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  return true;
}

// Cuts the stakes that cost the most until `more` fits under `ceiling`, or none is left. Whoever
// asks is never cut for itself: a newcomer is served before a holder that stalls.
bool ByteBudget::CutFor(std::uint64_t more, std::uint64_t ceiling, const Stake* asking) {
  std::lock_guard lock(mu_);
  for (;;) {
    const std::uint64_t used = used_.load(std::memory_order_relaxed);
    if (used <= ceiling && more <= ceiling - used) return true;
    Listed* victim = Costliest(asking);
    if (victim == nullptr) return false;
    Unlink(*victim);
    Stake& stake = victim->stake;
    const std::uint64_t held = stake.bytes_.exchange(Stake::kCut, std::memory_order_acq_rel);
    if (held != Stake::kCut) Shrink(held);
    if (stake.owner_ != nullptr) stake.owner_->StakeCut();
  }
}

// The stake that holds the most bytes for the longest time without a new one: bytes held times the
// time since the last arrival (plus 10 ms, so that among stakes that all move, the largest goes).
// A client that stops sending most of a body costs most; one that uploads steadily costs little.
ByteBudget::Listed* ByteBudget::Costliest(const Stake* asking) const {
  const std::int64_t now = Ticks();
  constexpr double kMove =
      std::chrono::steady_clock::duration(std::chrono::milliseconds(10)).count();
  Listed* best = nullptr;
  double best_cost = 0;
  for (Listed* s = stakes_; s != nullptr; s = s->next) {
    if (&s->stake == asking) continue;
    const std::uint64_t held = s->stake.bytes_.load(std::memory_order_relaxed);
    if (held == Stake::kCut || held <= kFloor) continue;
    const double still = static_cast<double>(now - s->progress.load(std::memory_order_relaxed));
    const double cost = static_cast<double>(held) * (std::max(still, 0.0) + kMove);
    if (best == nullptr || cost > best_cost) {
      best = s;
      best_cost = cost;
    }
  }
  return best;
}

void ByteBudget::Link(Listed& listed) {
  std::lock_guard lock(mu_);
  if (listed.linked || listed.stake.Cut()) return;
  listed.prev = nullptr;
  listed.next = stakes_;
  if (stakes_ != nullptr) stakes_->prev = &listed;
  stakes_ = &listed;
  listed.linked = true;
}

// Under mu_.
void ByteBudget::Unlink(Listed& listed) {
  if (!listed.linked) return;
  (listed.prev != nullptr ? listed.prev->next : stakes_) = listed.next;
  if (listed.next != nullptr) listed.next->prev = listed.prev;
  listed.prev = listed.next = nullptr;
  listed.linked = false;
}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Resize(0);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteBudget::Charge::Resize(std::uint64_t bytes) {
  if (budget_ != nullptr) {
    if (bytes > bytes_ && !budget_->TryGrow(bytes_, bytes, nullptr)) return false;
    if (bytes < bytes_) budget_->Shrink(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

ByteBudget::Charge ByteBudget::Charge::Split(std::uint64_t bytes) {
  Charge part(budget_);
  part.bytes_ = std::min(bytes, bytes_);
  bytes_ -= part.bytes_;
  return part;
}

ByteBudget::Stake::~Stake() {
  if (budget_ == nullptr) return;
  const std::uint64_t held = bytes_.exchange(0, std::memory_order_acq_rel);
  if (held != kCut) budget_->Shrink(held);
  Delist();
}

void ByteBudget::Stake::Delist() {
  if (listed_ == nullptr) return;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->Unlink(*listed_);
  }
  delete std::exchange(listed_, nullptr);
}

std::uint64_t ByteBudget::Stake::bytes() const {
  const std::uint64_t held = bytes_.load(std::memory_order_relaxed);
  return held == kCut ? 0 : held;
}

// A cut may come between any two steps here: whoever changes bytes_ first settles the count.
bool ByteBudget::Stake::Resize(std::uint64_t bytes) {
  std::uint64_t from = bytes_.load(std::memory_order_acquire);
  if (from == kCut) return false;
  if (budget_ == nullptr) {
    bytes_.store(bytes, std::memory_order_relaxed);
    return true;
  }
  if (bytes <= from) {
    if (!bytes_.compare_exchange_strong(from, bytes, std::memory_order_acq_rel)) return false;
    budget_->Shrink(from - bytes);
    Moved(from, bytes);
    return true;
  }
  const std::uint64_t more = bytes - from;
  if (bytes <= kFloor) {
    budget_->Force(more);
  } else if (!budget_->TryGrow(from, bytes, this)) {
    return false;
  }
  if (!bytes_.compare_exchange_strong(from, bytes, std::memory_order_acq_rel)) {
    budget_->Shrink(more);  // cut meanwhile: the cut gave back what was held before
    return false;
  }
  Moved(from, bytes);
  return true;
}

// Stakes above kFloor are the ones worth cutting: only they are listed, so a small request never
// takes the list's lock.
void ByteBudget::Stake::Moved(std::uint64_t from, std::uint64_t to) {
  if (from <= kFloor && to > kFloor) {
    if (listed_ == nullptr) listed_ = new Listed(*this);
    listed_->progress.store(Ticks(), std::memory_order_relaxed);
    budget_->Link(*listed_);
  } else if (from > kFloor && to <= kFloor) {
    Delist();
  }
}

ByteBudget::Charge ByteBudget::Stake::Split(std::uint64_t bytes) {
  if (budget_ == nullptr) return Charge(nullptr, bytes);
  std::uint64_t from = bytes_.load(std::memory_order_acquire);
  while (from != kCut) {
    const std::uint64_t take = std::min(bytes, from);
    if (bytes_.compare_exchange_weak(from, from - take, std::memory_order_acq_rel)) {
      Moved(from, from - take);
      return Charge(budget_, take);
    }
  }
  budget_->Force(bytes);
  return Charge(budget_, bytes);
}

void ByteBudget::Stake::Progressed() {
  if (listed_ != nullptr) listed_->progress.store(Ticks(), std::memory_order_relaxed);
}
