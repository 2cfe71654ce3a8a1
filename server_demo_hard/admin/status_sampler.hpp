// The status page's history: once a second a timer on the admin listener's thread samples the
// admission counts and the reply totals into a ring. The serving threads do nothing for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "metrics.hpp"
#include "status_history.hpp"

class StatusSampler {
 public:
  // `now` reads the service's admission counts; it must never wait.
  StatusSampler(const Metrics& metrics, std::function<AdmissionCounts()> now);

  // Samples at once on the calling thread, then once a second on `io`, for as long as `io` runs.
  // Called once, before `io` runs.
  void Start(boost::asio::io_context& io);

  // The samples so far, oldest first. On `io`'s thread only.
  const SampleRing& History() const { return ring_; }

 private:
  boost::asio::awaitable<void> Run();
  void Take();

  const Metrics& metrics_;
  const std::function<AdmissionCounts()> now_;
  SampleRing ring_;
};
