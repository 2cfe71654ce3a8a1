// The probe, the cached delay with the outcomes it counts, and the sleep.
#include "cache_delay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "no_throw.hpp"
#include "timer_grid.hpp"

namespace asio = boost::asio;

asio::awaitable<memcache::Status> ProbeCache(memcache::Client& mc) {
  co_return co_await mc.Set(std::string(kProbeKey), std::string(kProbeValue));
}

namespace {

Metrics::CacheResult GetsOutcome(const memcache::Status& status) {
  if (status.ok) return Metrics::CacheResult::Hit;
  if (status.error == memcache::kErrCacheMiss) return Metrics::CacheResult::Miss;
  return Metrics::CacheResult::Error;
}

Metrics::CacheResult AddOutcome(const memcache::Status& status) {
  if (status.ok) return Metrics::CacheResult::Stored;
  if (status.error == memcache::kErrNotStored) return Metrics::CacheResult::NotStored;
  return Metrics::CacheResult::Error;
}

}  // namespace

asio::awaitable<void> CachedDelay(memcache::Client& mc, std::string mykey, std::string value,
                                  Delays delays, Metrics* metrics) {
  const memcache::LookupResult found = co_await mc.Gets(mykey);
  if (metrics) metrics->Cache(Metrics::CacheOp::Gets, GetsOutcome(found.status));
  std::chrono::nanoseconds wait = delays.short_delay;
  if (!found.status.ok) {
    // Not answered before, as far as the cache can tell: remember it for next time. A failed add
    // changes nothing for this request.
    const memcache::Status added = co_await mc.Add(std::move(mykey), std::move(value));
    if (metrics) metrics->Cache(Metrics::CacheOp::Add, AddOutcome(added));
    wait = delays.long_delay;
  }
  co_await Sleep(wait);
}

asio::awaitable<void> Sleep(std::chrono::nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, DueAfter(wait));
  co_await timer.async_wait(kNoThrow);  // a cancelled sleep just ends
}
