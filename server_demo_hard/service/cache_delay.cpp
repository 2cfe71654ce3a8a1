// The probe, and the cached delay with the outcomes it counts.
#include "cache_delay.hpp"

#include "sleep.hpp"

namespace asio = boost::asio;

asio::awaitable<memcache::Status> ProbeCache(memcache::Client& mc) {
  co_return co_await mc.Set(std::string(kProbeKey), std::string(kProbeValue));
}

namespace {

ServiceRecorder::CacheResult GetsOutcome(const memcache::Status& status) {
  if (status.ok) return ServiceRecorder::CacheResult::Hit;
  if (status.error == memcache::kErrCacheMiss) return ServiceRecorder::CacheResult::Miss;
  return ServiceRecorder::CacheResult::Error;
}

ServiceRecorder::CacheResult AddOutcome(const memcache::Status& status) {
  if (status.ok) return ServiceRecorder::CacheResult::Stored;
  if (status.error == memcache::kErrNotStored) return ServiceRecorder::CacheResult::NotStored;
  return ServiceRecorder::CacheResult::Error;
}

}  // namespace

asio::awaitable<void> CachedDelay(memcache::Client& mc, std::string mykey, std::string value,
                                  Delays delays, ServiceRecorder* metrics) {
  const memcache::LookupResult found = co_await mc.Gets(mykey);
  if (metrics) metrics->Cache(ServiceRecorder::CacheOp::Gets, GetsOutcome(found.status));
  std::chrono::nanoseconds wait = delays.short_delay;
  if (!found.status.ok) {
    // Not answered before, as far as the cache can tell: remember it for next time. A failed add
    // changes nothing for this request.
    const memcache::Status added = co_await mc.Add(std::move(mykey), std::move(value));
    if (metrics) metrics->Cache(ServiceRecorder::CacheOp::Add, AddOutcome(added));
    wait = delays.long_delay;
  }
  co_await Sleep(wait);
}
