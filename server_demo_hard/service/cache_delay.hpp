// The delay before a message's reply, and the cache's say in it: the start-up probe that turns
// caching on, and the cached delay (look up, remember, wait short or long).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "memcache_client.hpp"
#include "service_view.hpp"
#include "var.hpp"

// The item the probe stores; other processes sharing the server share it too.
inline constexpr std::string_view kProbeKey = "cstor";
inline constexpr std::string_view kProbeValue = "quillmark";

// Stores the probe item. Success, and only success, means caching may be turned on; on failure
// the caller prints and logs the error text.
boost::asio::awaitable<memcache::Status> ProbeCache(memcache::Client& mc);

// The two waits the cached delay chooses between; tests shorten them.
struct Delays {
  std::chrono::nanoseconds short_delay = SleepShortTime;
  std::chrono::nanoseconds long_delay = SleepLongTime;
};

// Looks `mykey` up. A hit waits the short delay. Anything else adds `value` under `mykey`
// (whatever the add's outcome) and waits the long delay. The look-up and add come first, so their
// time adds to the wait. Each operation's outcome is counted in `metrics`, when given.
boost::asio::awaitable<void> CachedDelay(memcache::Client& mc, std::string mykey, std::string value,
                                         Delays delays = {}, ServiceRecorder* metrics = nullptr);
