// The Prometheus registry of the service: reply and cache counters, gauges read at scrape time.
#include "metrics.hpp"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <ctime>

#include "version.hpp"

namespace pm = prometheus;

namespace {

constexpr const char* kCacheOps[] = {"gets", "add"};
constexpr const char* kCacheResults[] = {"hit", "miss", "stored", "not_stored", "error"};

// The upper bounds of the request durations, in seconds: from a reply at once to a message that
// waited its longest for a slot (20 s) and then its long delay (5 s). 1.5 and 5.5 tell a delay
// kept (1 s from the cache, else 5 s) from one that came late.
const std::vector<double> kDurationBounds{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1,  1.5,
                                          2.5,   5,     5.5,  10,   15,  20,  25, 30};

pm::Gauge& OneGauge(pm::Registry& registry, const std::string& name, const std::string& help) {
  return pm::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

pm::Counter& OneCounter(pm::Registry& registry, const std::string& name, const std::string& help) {
  return pm::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// Seconds of the process's own CPU time, user and system.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Whether the service can answer `status` on the route of `route_tag`. The service's own routes
// answer only as service_replies.cpp says (health 503 while draining); everything else, the HTTP
// layer's replies, the 400s and 413 of "/" and a byte budget that refuses a refund or a message,
// is untagged and so counted as "other".
bool CanReply(std::uint8_t route_tag, unsigned status) {
  switch (static_cast<ReplyRoute>(route_tag)) {
    case ReplyRoute::Message:
    case ReplyRoute::Health:
      return status == 200 || status == 503;
    case ReplyRoute::Refund:
    case ReplyRoute::Greeting:
      return status == 200;
    case ReplyRoute::Other:
      break;
  }
  return true;
}

// Gets finds (hit, miss) or fails; add stores, finds the key taken, or fails.
bool CanHappen(std::size_t op, std::size_t result) {
  const auto r = static_cast<Metrics::CacheResult>(result);
  if (r == Metrics::CacheResult::Error) return true;
  const bool gets = static_cast<Metrics::CacheOp>(op) == Metrics::CacheOp::Gets;
  return gets == (r == Metrics::CacheResult::Hit || r == Metrics::CacheResult::Miss);
}

// Adds to `counter` what the running count `reading` has gained since `seen`, and moves `seen`.
void AddSince(pm::Counter& counter, const std::function<std::uint64_t()>& reading,
              std::uint64_t& seen) {
  if (!reading) return;
  const std::uint64_t now = reading();
  counter.Increment(static_cast<double>(now - seen));
  seen = now;
}

}  // namespace

Metrics::Metrics(std::int64_t slots, LogReadings log)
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
      slots_max_(OneGauge(*registry_, "server_demo_hard_slots_max",
                          "Working slots there are: message requests computing at once.")),
      draining_(OneGauge(*registry_, "server_demo_hard_draining",
                         "1 while a drain runs (after SIGTERM with Drain_timeout), else 0.")),
      connections_open_(OneGauge(*registry_, "server_demo_hard_connections_open",
                                 "Client connections open on the main listener.")),
      cache_enabled_(OneGauge(*registry_, "server_demo_hard_cache_enabled",
                              "1 when the start-up probe turned caching on, else 0.")),
      busy_replies_(OneCounter(*registry_, "server_demo_hard_busy_replies_total",
                               "Requests turned away with 503 for want of a slot.")),
      slot_wait_(pm::BuildHistogram()
                     .Name("server_demo_hard_slot_wait_seconds")
                     .Help("Time a message request waited for a slot, got or not.")
                     .Register(*registry_)
                     .Add({}, pm::Histogram::BucketBoundaries{0.001, 0.01, 0.1, 0.5, 1, 2.5, 5, 10,
                                                              15, 20, 25})),
      resident_bytes_(
          OneGauge(*registry_, "process_resident_memory_bytes", "Resident memory size in bytes.")),
      open_fds_(OneGauge(*registry_, "process_open_fds", "Open file descriptors.")),
      cpu_seconds_(OneCounter(*registry_, "process_cpu_seconds_total",
                              "User and system CPU time spent, in seconds.")),
      start_time_(OneGauge(*registry_, "process_start_time_seconds",
                           "Start time of the process since the epoch, in seconds.")),
      max_fds_(OneGauge(*registry_, "process_max_fds",
                        "Maximum number of open file descriptors (the soft limit).")),
      log_dropped_(OneCounter(*registry_, "server_demo_hard_log_lines_dropped_total",
                              "Log lines left out of server.log because it could not take them "
                              "whole (a full disk).")),
      stdout_dropped_(OneCounter(*registry_, "server_demo_hard_stdout_lines_dropped_total",
                                 "Lines left out of standard output because it refused them (a "
                                 "full disk, a file size limit); server.log still got them.")),
      log_waiting_(OneGauge(*registry_, "server_demo_hard_log_lines_waiting",
                            "Log lines handed to the output threads and not yet written.")),
      durations_(pm::BuildHistogram()
                     .Name("server_demo_hard_request_duration_seconds")
                     .Help("Time from a request's head read to its reply written, by route.")
                     .Register(*registry_)),
      log_(std::move(log)) {
  start_time_.Set(static_cast<double>(std::time(nullptr)));
  slots_max_.Set(static_cast<double>(slots));
  pm::BuildGauge()
      .Name("server_demo_hard_build_info")
      .Help("Always 1; the version of the running build is its label.")
      .Register(*registry_)
      .Add({{"version", kVersion}})
      .Set(1);
  MakeReplyMetrics();
  for (std::size_t op = 0; op < cache_counters_.size(); ++op) {
    for (std::size_t res = 0; res < cache_counters_[op].size(); ++res) {
      if (!CanHappen(op, res)) continue;
      cache_counters_[op][res] =
          &cache_ops_.Add({{"op", kCacheOps[op]}, {"result", kCacheResults[res]}});
    }
  }
}

// The counters of the replies each route can send, and each route's duration histogram.
void Metrics::MakeReplyMetrics() {
  for (std::uint8_t r = 0; r < kReplyRoutes; ++r) {
    const std::string route(ReplyRouteName(r));
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      if (!CanReply(r, kStatuses[s])) continue;
      reply_counters_[r][s] =
          &replies_.Add({{"route", route}, {"status", std::to_string(kStatuses[s])}});
    }
    durations_recorded_[r] = std::make_unique<AtomicHistogram>(kDurationBounds);
    duration_by_route_[r] = &durations_.Add({{"route", route}}, kDurationBounds);
  }
}

void Metrics::ConnectionOpened() {
  connections_.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::ConnectionClosed() {
  connections_.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::Replied(const Reply& reply) {
  ReplyCounter(reply.route_tag, reply.status).Increment();
  if (reply.status == 503 && reply.route_tag == static_cast<std::uint8_t>(ReplyRoute::Message)) {
    busy_replies_.Increment();
  }
}

void Metrics::Written(const Reply& reply, std::chrono::steady_clock::duration took) {
  const std::uint8_t r = reply.route_tag < kReplyRoutes ? reply.route_tag : 0;
  durations_recorded_[r]->Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

// A tag the service does not make is counted as "other", as its name says.
pm::Counter& Metrics::ReplyCounter(std::uint8_t route_tag, unsigned status) {
  const std::uint8_t r = route_tag < kReplyRoutes ? route_tag : 0;
  const auto* found = std::find(kStatuses.begin(), kStatuses.end(), status);
  if (found != kStatuses.end()) {
    if (pm::Counter* made = reply_counters_[r][found - kStatuses.begin()]) return *made;
  }
  unlisted_.fetch_add(1, std::memory_order_relaxed);
  return replies_.Add(
      {{"route", std::string(ReplyRouteName(r))}, {"status", std::to_string(status)}});
}

std::uint64_t Metrics::RepliesTotal() const {
  std::uint64_t total = unlisted_.load(std::memory_order_relaxed);
  for (const auto& route : reply_counters_) {
    for (const pm::Counter* counter : route) {
      if (counter) total += static_cast<std::uint64_t>(counter->Value());
    }
  }
  return total;
}

std::uint64_t Metrics::BusyRepliesTotal() const {
  return static_cast<std::uint64_t>(busy_replies_.Value());
}

void Metrics::SlotWait(std::chrono::nanoseconds waited) {
  slot_wait_.Observe(std::chrono::duration<double>(waited).count());
}

// An outcome an operation cannot have is a fault, counted all the same under its own labels.
void Metrics::Cache(CacheOp op, CacheResult result) {
  const auto o = static_cast<std::size_t>(op), r = static_cast<std::size_t>(result);
  pm::Counter* counter = cache_counters_[o][r];
  if (counter == nullptr)
    counter = &cache_ops_.Add({{"op", kCacheOps[o]}, {"result", kCacheResults[r]}});
  counter->Increment();
}

void Metrics::SetCacheEnabled(bool enabled) {
  cache_enabled_.Set(enabled ? 1 : 0);
}

std::string Metrics::Expose(const AdmissionCounts& now, bool draining) {
  in_flight_.Set(static_cast<double>(now.in_flight));
  draining_.Set(draining ? 1 : 0);
  waiters_.Set(static_cast<double>(now.waiting));
  slots_busy_.Set(static_cast<double>(now.slots_busy));
  connections_open_.Set(static_cast<double>(connections_.load(std::memory_order_relaxed)));
  ReadProcess();
  ReadLogWriters();
  for (std::uint8_t r = 0; r < kReplyRoutes; ++r) {
    durations_recorded_[r]->FoldInto(*duration_by_route_[r]);
  }
  return pm::TextSerializer().Serialize(registry_->Collect());
}

// A figure that cannot be read keeps its last value rather than falling to a false 0.
void Metrics::ReadProcess() {
  if (const auto resident = process_.ResidentBytes()) resident_bytes_.Set(*resident);
  if (const auto open = process_.OpenDescriptors()) open_fds_.Set(*open);
  if (const auto most = ProcessStats::MaxDescriptors()) max_fds_.Set(*most);
  const double cpu = CpuSeconds();
  cpu_seconds_.Increment(std::max(0.0, cpu - cpu_seen_));
  cpu_seen_ = std::max(cpu, cpu_seen_);
}

void Metrics::ReadLogWriters() {
  AddSince(log_dropped_, log_.dropped, log_dropped_seen_);
  AddSince(stdout_dropped_, log_.stdout_dropped, stdout_dropped_seen_);
  if (log_.waiting) log_waiting_.Set(static_cast<double>(log_.waiting()));
}
