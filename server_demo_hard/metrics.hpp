// The service's metrics in the Prometheus model: recorded on the request road at the cost of an
// atomic add, read by the admin listener's /metrics. Gauges of state the service already keeps
// (requests inside, slots, waiters) are read at scrape time instead of being kept twice.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "admission.hpp"
#include "application.hpp"
#include "process_stats.hpp"
#include "service_replies.hpp"

class Metrics final : public HttpObserver {
 public:
  enum class CacheOp { Gets, Add };
  enum class CacheResult { Hit, Miss, Stored, NotStored, Error };

  // `log_lines_dropped` reads how many lines the log file has left out so far (on a full disk).
  explicit Metrics(std::function<std::uint64_t()> log_lines_dropped = {});

  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void Replied(const Reply& reply) override;

  void SlotWait(std::chrono::nanoseconds waited);  // the wait for a slot, either outcome
  void Cache(CacheOp op, CacheResult result);
  void SetCacheEnabled(bool enabled);

  // The text exposition (format 0.0.4) of every metric, with the admission gauges of `now`, which
  // the service read at the moment of the scrape. Called by one thread only, the admin listener's:
  // the process readings and the totals already added below are that thread's alone, while the
  // registry and the recorded metrics are shared with the serving threads through its own locks
  // and atomics.
  std::string Expose(const AdmissionCounts& now);

 private:
  prometheus::Counter& ReplyCounter(std::uint8_t route_tag, unsigned status);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& replies_;
  prometheus::Family<prometheus::Counter>& cache_ops_;
  prometheus::Gauge& in_flight_;
  prometheus::Gauge& waiters_;
  prometheus::Gauge& slots_busy_;
  prometheus::Gauge& connections_open_;
  prometheus::Gauge& cache_enabled_;
  prometheus::Counter& busy_replies_;
  prometheus::Histogram& slot_wait_;
  prometheus::Gauge& resident_bytes_;
  prometheus::Gauge& open_fds_;
  prometheus::Counter& cpu_seconds_;
  double cpu_seen_ = 0;  // CPU seconds already added to cpu_seconds_
  prometheus::Gauge& start_time_;
  prometheus::Counter& log_dropped_;
  const std::function<std::uint64_t()> log_lines_dropped_;  // the log writer's own count
  std::uint64_t log_dropped_seen_ = 0;                      // already added to log_dropped_
  ProcessStats process_;  // resident memory and open descriptors, read without opening a file
  // The reply counters of the statuses the service sends, made once so that counting a reply
  // takes no lock; any other status goes through the family's own lookup.
  static constexpr std::array<unsigned, 9> kStatuses{200, 301, 400, 404, 413, 417, 431, 500, 503};
  std::array<std::array<prometheus::Counter*, kStatuses.size()>, kReplyRoutes> reply_counters_{};
  std::array<std::array<prometheus::Counter*, 5>, 2> cache_counters_{};
  std::atomic<std::int64_t> connections_{0};
};
