// Lock-free observations, folded into the exposed histogram at scrape time.
#include "atomic_histogram.hpp"

#include <algorithm>

AtomicHistogram::AtomicHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)),
      folded_(bounds_.size() + 1, 0),
      increments_(bounds_.size() + 1, 0) {}

// A value on a bound belongs to that bound's bucket, as Prometheus's "le" says.
void AtomicHistogram::Observe(std::chrono::nanoseconds value) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0));
  const double seconds = static_cast<double>(ns) / 1e9;
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
}

// A request observed while this runs may show in its bucket before its sum, or the other way
// round; the next fold brings both.
void AtomicHistogram::FoldInto(prometheus::Histogram& into) {
  for (std::size_t i = 0; i < folded_.size(); ++i) {
    const std::uint64_t now = counts_[i].load(std::memory_order_relaxed);
    increments_[i] = static_cast<double>(now - folded_[i]);
    folded_[i] = now;
  }
  const std::uint64_t sum = sum_ns_.load(std::memory_order_relaxed);
  into.ObserveMultiple(increments_, static_cast<double>(sum - folded_sum_ns_) / 1e9);
  folded_sum_ns_ = sum;
}
