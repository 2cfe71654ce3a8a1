// The waits on a message's road, in one place: the build-time settings by default, so the service
// behaves as they say, and shorter in a test that serves real requests in-process.
#pragma once

#include <chrono>

#include "cache_delay.hpp"
#include "var.hpp"

struct MessageTimings {
  std::chrono::nanoseconds admission_wait = Time_503;       // longest wait for a slot
  std::chrono::nanoseconds refusal_pause = SleepShortTime;  // from that wait's end to the 503
  std::chrono::nanoseconds uncached_delay = SleepLongTime;  // every message's delay, caching off
  Delays cached{};  // the cached delay's two: answered before, or not
};
