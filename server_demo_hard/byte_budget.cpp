// The byte budget's shared count and the charges taken from it.
#include "byte_budget.hpp"

#include <algorithm>

namespace {

// A reserve of an eighth of the budget, and never less than one small charge, is left to small
// charges.
std::uint64_t LargeLimit(std::uint64_t limit) {
  const std::uint64_t reserve = std::max(limit / 8, ByteBudget::kSmall);
  return limit > reserve ? limit - reserve : 0;
}

}  // namespace

ByteBudget::ByteBudget(std::uint64_t limit) : limit_(limit), large_limit_(LargeLimit(limit)) {}

bool ByteBudget::TryGrow(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t ceiling = to <= kSmall ? limit_ : large_limit_;
  const std::uint64_t more = to - from;
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > ceiling || more > ceiling - used) return false;
  } while (!used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  return true;
}

void ByteBudget::Shrink(std::uint64_t by) {
  used_.fetch_sub(by, std::memory_order_relaxed);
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
    if (bytes > bytes_ && !budget_->TryGrow(bytes_, bytes)) return false;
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
