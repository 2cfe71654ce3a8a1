// A histogram the serving threads record into with relaxed atomic adds alone, folded into a
// prometheus-cpp histogram by the thread that scrapes. prometheus-cpp's own Observe takes a mutex,
// which every request of every serving thread would share.
#pragma once

#include <prometheus/histogram.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class AtomicHistogram {
 public:
  // `bounds`: the buckets' upper bounds in seconds, ascending (the +Inf bucket is implied).
  explicit AtomicHistogram(std::vector<double> bounds);

  void Observe(std::chrono::nanoseconds value);

  // Adds what was observed since the last fold to `into`, made with the same bounds. One thread
  // only: it keeps what it has already added.
  void FoldInto(prometheus::Histogram& into);

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bucket, +Inf last
  std::atomic<std::uint64_t> sum_ns_{0};
  std::vector<std::uint64_t> folded_;  // counts already added, per bucket
  std::uint64_t folded_sum_ns_ = 0;
  std::vector<double> increments_;  // reused by each fold
};
