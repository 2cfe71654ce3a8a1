#include "cache_delay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net = boost::asio;

net::awaitable<memcache::Status> ProbeCache(memcache::Client& mc) {
  co_return co_await mc.Set(std::string(kProbeKey), std::string(kProbeValue));
}

net::awaitable<void> CachedDelay(memcache::Client& mc, std::string mykey, std::string value,
                                 Delays delays) {
  const memcache::LookupResult found = co_await mc.Gets(mykey);
  std::chrono::nanoseconds wait = delays.short_delay;
  if (!found.status.ok) {
    // Not answered before, as far as the cache can tell: remember it for next time. A failed add
    // changes nothing for this request.
    co_await mc.Add(std::move(mykey), std::move(value));
    wait = delays.long_delay;
  }
  co_await Sleep(wait);
}

net::awaitable<void> Sleep(std::chrono::nanoseconds wait) {
  net::steady_timer timer(co_await net::this_coro::executor,
                          std::chrono::duration_cast<net::steady_timer::duration>(wait));
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));  // a cancelled sleep just ends
}
