// The optional admin listener's application: /metrics for Prometheus and /status, a page that
// shows the same numbers live. It shares nothing with the main port but the service's state.
#pragma once

#include <functional>

#include "application.hpp"
#include "metrics.hpp"

class Admin final : public Application {
 public:
  // `now` reads the service's admission counts for a scrape; it must never wait.
  Admin(Metrics& metrics, std::function<AdmissionCounts()> now);

  boost::asio::awaitable<void> ServeHTTP(const RouteDecision& route, Body&& body,
                                         Reply& reply) override;
  Reply Answer(const RouteDecision& route) override;

 private:
  Reply Serve(const std::string& path);

  Metrics& metrics_;
  const std::function<AdmissionCounts()> now_;
};

// The status page: one self-contained HTML document that reads /metrics every second.
extern const char kStatusPage[];
