// The last five minutes of the service at one-second resolution, as the status page draws them: a
// fixed ring of samples, the oldest overwritten, and the JSON text of /status.json.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The service at one moment.
struct StatusSample {
  double t = 0;  // seconds since the epoch
  std::int64_t in_flight = 0;
  std::int64_t waiting = 0;
  std::int64_t slots_busy = 0;
  std::uint64_t replies_total = 0;       // replies so far, every route and status
  std::uint64_t busy_replies_total = 0;  // "503 too busy" replies so far
};

class SampleRing {
 public:
  static constexpr std::size_t kCapacity = 300;  // five minutes, one sample a second

  void Push(const StatusSample& sample);
  std::size_t size() const { return size_; }
  // The `i`-th sample held, oldest first; `i` < size().
  const StatusSample& operator[](std::size_t i) const;

 private:
  std::array<StatusSample, kCapacity> samples_{};
  std::size_t next_ = 0;  // where the next sample goes
  std::size_t size_ = 0;
};

// What /status.json says besides the history.
struct StatusFacts {
  std::string_view version;
  std::string listen;  // the main listener's address, as configured
  std::string admin;   // the admin listener's
  bool cache_enabled = false;
};

// The JSON text of /status.json: the facts, `started` (the process start in Unix seconds, which the
// page shows as a local date and time), `uptime_seconds`, the drain phase ("serving", "notice",
// "closing") and the history, oldest first.
std::string StatusJson(const StatusFacts& facts, double started, double uptime_seconds,
                       std::string_view drain, const SampleRing& history);
