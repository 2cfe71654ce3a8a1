// Deadlines on the millisecond grid of the steady clock.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

// Timers that a burst starts by the thousand (a slot's wait, a reply's delay) fall due on whole
// milliseconds, so that those due within the same millisecond expire in one wake-up of their
// thread instead of one wake-up, and one rearming of the timer descriptor, each. A deadline comes
// at most a millisecond later for it.
inline boost::asio::steady_timer::time_point OnTheMillisecond(
    boost::asio::steady_timer::time_point t) {
  using TimePoint = boost::asio::steady_timer::time_point;
  if (t >= TimePoint::max() - std::chrono::milliseconds(1)) return TimePoint::max();
  return std::chrono::ceil<std::chrono::milliseconds>(t);
}

// When a wait of `wait` from now ends: on the millisecond, except that a wait of nothing (a delay
// set to zero, or a negative one) ends now, not up to a millisecond later. A wait too long to add
// to the clock means no end at all; adding it anyway would overflow.
inline boost::asio::steady_timer::time_point DueAfter(std::chrono::nanoseconds wait) {
  using Clock = boost::asio::steady_timer::clock_type;
  const auto now = Clock::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  if (wait >= Clock::time_point::max() - now) return Clock::time_point::max();
  return OnTheMillisecond(now + std::chrono::duration_cast<Clock::duration>(wait));
}
