// The optional admin listener's application: /metrics for Prometheus, /status, a page that shows
// the same numbers live, and /status.json, the last five minutes it draws. It shares nothing with
// the main port but the service's state.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "application.hpp"
#include "drain_state.hpp"
#include "metrics.hpp"
#include "status_history.hpp"
#include "status_sampler.hpp"

class Admin final : public Application {
 public:
  // `now` reads the service's admission counts for a scrape; it must never wait. `drain`, when
  // given, is the service's drain, shown on the status page.
  Admin(Metrics& metrics, std::function<AdmissionCounts()> now, StatusFacts facts,
        const DrainState* drain = nullptr);

  // Starts the status history's sampling on `io`, the admin listener's own io_context.
  void StartSampling(boost::asio::io_context& io) { sampler_.Start(io); }

  boost::asio::awaitable<void> ServeHTTP(const RouteDecision& route, Body&& body,
                                         Reply& reply) override;
  Reply Answer(const RouteDecision& route) override;

 private:
  Reply Serve(const RouteDecision& route);
  std::string Json() const;

  Metrics& metrics_;
  const std::function<AdmissionCounts()> now_;
  const StatusFacts facts_;
  const DrainState* const drain_;
  const std::string page_;  // the status page, made once with the facts written in
  StatusSampler sampler_;
};
