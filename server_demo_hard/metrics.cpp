// The Prometheus registry of the service: reply and cache counters, gauges read at scrape time.
#include "metrics.hpp"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <ctime>

namespace pm = prometheus;

namespace {

// Indexed by the integer value of Metrics::CacheOp, so the order must match its enumerators: Gets
// is 0, Add is 1.
constexpr const char* kCacheOps[] = {"gets", "add"};
// Indexed by Metrics::CacheResult in the same way. The five names match the inner size of
// cache_counters_; a new outcome needs the enumerator, its name here and a wider array together,
// or counts land under the wrong label.
constexpr const char* kCacheResults[] = {"hit", "miss", "stored", "not_stored", "error"};

// Add with an empty label set makes the family's single unlabelled series. The registry owns it,
// so the returned reference holds for as long as the registry lives.
pm::Gauge& OneGauge(pm::Registry& registry, const std::string& name, const std::string& help) {
  return pm::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// Seconds of the process's own CPU time, user and system.
double CpuSeconds() {
  // Zeroed first, so a failed clock read gives 0 seconds, which Expose turns into no increase.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Members are initialised in their declared order, not the order written here, so registry_ has to
// stay declared ahead of the references that are registered in it.
Metrics::Metrics(std::function<std::uint64_t()> log_lines_dropped)
    : registry_(std::make_shared<pm::Registry>()),
      replies_(pm::BuildCounter()
                   .Name("server_demo_hard_replies_total")
                   .Help("Replies sent, by route and status.")
                   .Register(*registry_)),
      cache_ops_(pm::BuildCounter()
                     .Name("server_demo_hard_cache_operations_total")
                     .Help("Cache operations of the reply delay, by operation and outcome.")
                     .Register(*registry_)),
      in_flight_(OneGauge(*registry_, "server_demo_hard_requests_in_flight",
                          "Message requests inside the service, waiting or computing.")),
      waiters_(OneGauge(*registry_, "server_demo_hard_slot_waiters",
                        "Message requests counted in and waiting for a slot.")),
      slots_busy_(OneGauge(*registry_, "server_demo_hard_slots_busy", "Working slots held.")),
      connections_open_(OneGauge(*registry_, "server_demo_hard_connections_open",
                                 "Client connections open on the main listener.")),
      cache_enabled_(OneGauge(*registry_, "server_demo_hard_cache_enabled",
                              "1 when the start-up probe turned caching on, else 0.")),
      busy_replies_(pm::BuildCounter()
                        .Name("server_demo_hard_busy_replies_total")
                        .Help("Requests turned away with 503 for want of a slot.")
                        .Register(*registry_)
                        .Add({})),
      slot_wait_(pm::BuildHistogram()
                     .Name("server_demo_hard_slot_wait_seconds")
                     .Help("Time a message request waited for a slot, got or not.")
                     .Register(*registry_)
                     .Add({}, pm::Histogram::BucketBoundaries{0.001, 0.01, 0.1, 0.5, 1, 2.5, 5, 10,
                                                              15, 20, 25})),
      resident_bytes_(
          OneGauge(*registry_, "process_resident_memory_bytes", "Resident memory size in bytes.")),
      open_fds_(OneGauge(*registry_, "process_open_fds", "Open file descriptors.")),
      cpu_seconds_(pm::BuildCounter()
                       .Name("process_cpu_seconds_total")
                       .Help("User and system CPU time spent, in seconds.")
                       .Register(*registry_)
                       .Add({})),
      start_time_(OneGauge(*registry_, "process_start_time_seconds",
                           "Start time of the process since the epoch, in seconds.")),
      log_dropped_(pm::BuildCounter()
                       .Name("server_demo_hard_log_lines_dropped_total")
                       .Help("Log lines left out of server.log because it could not take them "
                             "whole (a full disk).")
                       .Register(*registry_)
                       .Add({})),
      log_lines_dropped_(std::move(log_lines_dropped)) {
  // Set once, in whole seconds; a scrape leaves it as it is.
  start_time_.Set(static_cast<double>(std::time(nullptr)));
  // Making the whole grid of routes and statuses here also puts each series in the first scrape at
  // 0, before anything was counted on it.
  for (std::uint8_t r = 0; r < kReplyRoutes; ++r) {
    const std::string route(ReplyRouteName(r));
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      // The pointer stays good because a family keeps each series at a fixed address until it is
      // removed, and nothing here removes one.
      reply_counters_[r][s] =
          &replies_.Add({{"route", route}, {"status", std::to_string(kStatuses[s])}});
    }
  }
  // Two operations by five outcomes give ten series, so Cache can index the table without a null
  // check.
  for (std::size_t op = 0; op < cache_counters_.size(); ++op) {
    for (std::size_t res = 0; res < cache_counters_[op].size(); ++res) {
      cache_counters_[op][res] =
          &cache_ops_.Add({{"op", kCacheOps[op]}, {"result", kCacheResults[res]}});
    }
  }
}

// Relaxed order is enough: the number stands alone and no other data is published through it.
// Expose copies it into the gauge.
void Metrics::ConnectionOpened() {
  connections_.fetch_add(1, std::memory_order_relaxed);
}

// Must be called once for each ConnectionOpened, or the reported number drifts for good.
void Metrics::ConnectionClosed() {
  connections_.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::Replied(const Reply& reply) {
  ReplyCounter(reply.route_tag, reply.status).Increment();
  // Such a reply is counted twice on purpose of the two metrics: in its route and status series,
  // and in the unlabelled busy total. A 503 on another route reaches the first alone.
  if (reply.status == 503 && reply.route_tag == static_cast<std::uint8_t>(ReplyRoute::Message)) {
    busy_replies_.Increment();
  }
}

// A tag the service does not make is counted as "other", as its name says.
pm::Counter& Metrics::ReplyCounter(std::uint8_t route_tag, unsigned status) {
  // Bounds the index before the table is touched: a tag of kReplyRoutes or above falls back to row
  // 0.
  const std::uint8_t r = route_tag < kReplyRoutes ? route_tag : 0;
  // The position in kStatuses is the column: 404 stands fourth, so its counter is at index 3.
  const auto* found = std::find(kStatuses.begin(), kStatuses.end(), status);
  if (found != kStatuses.end()) return *reply_counters_[r][found - kStatuses.begin()];
  // For labels already present, Add returns the existing counter, so repeats of an unlisted status
  // add up in one series.
  return replies_.Add(
      {{"route", std::string(ReplyRouteName(r))}, {"status", std::to_string(status)}});
}

void Metrics::SlotWait(std::chrono::nanoseconds waited) {
  // Prometheus durations are in seconds: a wait of 1,500,000 ns is observed as 0.0015 and falls in
  // the bucket up to 0.01. Waits above 25 s land in the implicit infinite bucket.
  slot_wait_.Observe(std::chrono::duration<double>(waited).count());
}

void Metrics::Cache(CacheOp op, CacheResult result) {
  // Both enumerators are used as indices unchecked, so their values must stay within the two by
  // five table.
  cache_counters_[static_cast<std::size_t>(op)][static_cast<std::size_t>(result)]->Increment();
}

void Metrics::SetCacheEnabled(bool enabled) {
  cache_enabled_.Set(enabled ? 1 : 0);
}

std::string Metrics::Expose(const AdmissionCounts& now) {
  in_flight_.Set(static_cast<double>(now.in_flight));
  waiters_.Set(static_cast<double>(now.waiting));
  slots_busy_.Set(static_cast<double>(now.slots_busy));
  connections_open_.Set(static_cast<double>(connections_.load(std::memory_order_relaxed)));
  // A figure that cannot be read keeps its last value rather than falling to a false 0.
  if (const auto resident = process_.ResidentBytes()) resident_bytes_.Set(*resident);
  if (const auto open = process_.OpenDescriptors()) open_fds_.Set(*open);
  const double cpu = CpuSeconds();
  // A counter can only be raised, so the growth since the last scrape is added: readings of 1.2
  // and then 1.5 add 0.3. A reading below the last one adds 0, and the higher mark is kept so that
  // no time is counted twice.
  cpu_seconds_.Increment(std::max(0.0, cpu - cpu_seen_));
  cpu_seen_ = std::max(cpu, cpu_seen_);
  if (log_lines_dropped_) {
    // Read once, so the increment and the remembered total agree; lines dropped after this read go
    // into the next scrape. The subtraction is unsigned, so the callback must never return less
    // than it did before.
    const std::uint64_t dropped = log_lines_dropped_();
    log_dropped_.Increment(static_cast<double>(dropped - log_dropped_seen_));
    log_dropped_seen_ = dropped;
  }
  // Collected last, so the text carries the values set above.
  return pm::TextSerializer().Serialize(registry_->Collect());
}
