// The request-duration histogram recorded lock-free: a value on a bound counts in that bound's
// bucket, as Prometheus's "le" says, and each fold adds only what came since the last.
#include "atomic_histogram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using std::chrono::nanoseconds;

// Cumulative counts of `h`, one per bound and +Inf last, and its sum.
std::vector<std::uint64_t> Cumulative(const prometheus::Histogram& h) {
  std::vector<std::uint64_t> counts;
  for (const auto& bucket : h.Collect().histogram.bucket) counts.push_back(bucket.cumulative_count);
  return counts;
}

TEST(AtomicHistogram, BucketsByUpperBoundAndFoldsOnlyWhatIsNew) {
  const std::vector<double> bounds{0.001, 1, 30};
  AtomicHistogram recorded(bounds);
  prometheus::Histogram exposed(bounds);

  recorded.Observe(nanoseconds(0));
  recorded.Observe(nanoseconds(1'000'000));       // on the first bound: in its bucket
  recorded.Observe(nanoseconds(1'000'001));       // just past it
  recorded.Observe(nanoseconds(30'000'000'000));  // on the last bound
  recorded.Observe(nanoseconds(31'000'000'000));  // +Inf
  recorded.Observe(nanoseconds(-5));              // a clock that went back counts as 0
  recorded.FoldInto(exposed);
  EXPECT_EQ(Cumulative(exposed), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_DOUBLE_EQ(exposed.Collect().histogram.sample_sum, 61.002000001);

  recorded.FoldInto(exposed);  // nothing new: nothing added
  EXPECT_EQ(Cumulative(exposed), (std::vector<std::uint64_t>{3, 4, 5, 6}));

  recorded.Observe(nanoseconds(500'000'000));
  recorded.FoldInto(exposed);
  EXPECT_EQ(Cumulative(exposed), (std::vector<std::uint64_t>{3, 5, 6, 7}));
  EXPECT_DOUBLE_EQ(exposed.Collect().histogram.sample_sum, 61.502000001);
}

}  // namespace
