// The service's metrics in the Prometheus model: recorded on the request road at the cost of an
// atomic add, read by the admin listener's /metrics. Gauges of state the service already keeps
// (requests inside, slots, waiters, lines waiting for output) are read at scrape time instead of
// being kept twice.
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
#include <vector>

#include "application.hpp"
#include "atomic_histogram.hpp"
#include "process_stats.hpp"
#include "service_view.hpp"

class Metrics final : public HttpObserver, public ServiceRecorder {
 public:
  // How the log writers are read at scrape time. Any may be empty.
  struct LogReadings {
    std::function<std::uint64_t()> dropped;         // lines server.log left out (a full disk)
    std::function<std::uint64_t()> stdout_dropped;  // lines standard output refused
    std::function<std::uint64_t()> waiting;         // lines handed over and not yet written
  };

  // `slots`: how many message requests may compute at once, exported as the slots' ceiling.
  explicit Metrics(std::int64_t slots, LogReadings log = {});

  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void Replied(const Reply& reply) override;
  void Written(const Reply& reply, std::chrono::steady_clock::duration took) override;

  void SlotWait(std::chrono::nanoseconds waited) override;
  void Cache(CacheOp op, CacheResult result) override;
  void SetCacheEnabled(bool enabled);

  // The text exposition (format 0.0.4) of every metric, with the admission gauges of `now` and
  // whether a drain runs, which the service read at the moment of the scrape. Called by one thread
  // only, the admin listener's: the process readings and the totals already added below are that
  // thread's alone, while the registry and the recorded metrics are shared with the serving threads
  // through its own locks and atomics.
  std::string Expose(const AdmissionCounts& now, bool draining);

  // Replies of every route and status so far, and the "503 too busy" ones among them; any thread.
  std::uint64_t RepliesTotal() const;
  std::uint64_t BusyRepliesTotal() const;
  // When the metrics were made, at start-up: what process_start_time_seconds says.
  std::chrono::steady_clock::time_point Started() const { return started_; }
  // The same moment in Unix seconds, as process_start_time_seconds exports it.
  double StartedUnixSeconds() const { return start_time_.Value(); }

 private:
  void MakeReplyMetrics();
  prometheus::Counter& ReplyCounter(std::uint8_t route_tag, unsigned status);
  void ReadProcess();
  void ReadLogWriters();

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& replies_;
  prometheus::Family<prometheus::Counter>& cache_ops_;
  prometheus::Gauge& in_flight_;
  prometheus::Gauge& waiters_;
  prometheus::Gauge& slots_busy_;
  prometheus::Gauge& slots_max_;  // the slots' ceiling, so a dashboard needs no constant
  prometheus::Gauge& draining_;   // 1 while a drain runs
  prometheus::Gauge& connections_open_;
  prometheus::Gauge& cache_enabled_;
  prometheus::Counter& busy_replies_;
  prometheus::Histogram& slot_wait_;
  prometheus::Gauge& resident_bytes_;
  prometheus::Gauge& open_fds_;
  prometheus::Counter& cpu_seconds_;
  double cpu_seen_ = 0;  // CPU seconds already added to cpu_seconds_
  prometheus::Gauge& start_time_;
  prometheus::Gauge& max_fds_;
  prometheus::Counter& log_dropped_;
  prometheus::Counter& stdout_dropped_;
  prometheus::Gauge& log_waiting_;
  prometheus::Family<prometheus::Histogram>& durations_;
  const LogReadings log_;                  // the log writers' own counts
  std::uint64_t log_dropped_seen_ = 0;     // already added to log_dropped_
  std::uint64_t stdout_dropped_seen_ = 0;  // already added to stdout_dropped_
  ProcessStats process_;  // resident memory and open descriptors, read without opening a file
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // The statuses any route of the service answers with. The counters of the pairs of route and
  // status it can send are made once, so that counting a reply takes no lock and every label set
  // exported can move; a pair outside them (a fault) is made on its first reply, under the
  // family's lock, and counted in `unlisted_` too.
  static constexpr std::array<unsigned, 10> kStatuses{200, 301, 400, 404, 408,
                                                      413, 417, 431, 500, 503};
  std::array<std::array<prometheus::Counter*, kStatuses.size()>, kReplyRoutes> reply_counters_{};
  std::atomic<std::uint64_t> unlisted_{0};
  std::array<std::array<prometheus::Counter*, 5>, 2> cache_counters_{};  // null: cannot happen
  // Time from a request's head to its reply written, by route: recorded lock-free, folded into
  // `duration_by_route_` at each scrape.
  std::array<std::unique_ptr<AtomicHistogram>, kReplyRoutes> durations_recorded_{};
  std::array<prometheus::Histogram*, kReplyRoutes> duration_by_route_{};
  std::atomic<std::int64_t> connections_{0};
};
