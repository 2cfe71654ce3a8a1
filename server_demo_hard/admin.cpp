// The admin listener's routes: /metrics, /status and a redirect to it.
#include "admin.hpp"

namespace {

// Prometheus's text format, version 0.0.4.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

}  // namespace

Admin::Admin(Metrics& metrics, std::function<AdmissionCounts()> now)
    : metrics_(metrics), now_(std::move(now)) {}

// Not a coroutine: nothing here waits.
boost::asio::awaitable<void> Admin::ServeHTTP(const RouteDecision& route, Body&&, Reply& reply) {
  reply = Serve(route.path);
  return Ready();
}

Reply Admin::Serve(const std::string& path) {
  if (path == "/metrics") {
    return Reply{.body = metrics_.Expose(now_()), .content_type = kMetricsType};
  }
  if (path == "/status") return Reply{.body = kStatusPage, .content_type = kHtmlType};
  if (path == "/") return stock::Redirect("/status");
  return stock::NotFound();
}

// The admin listener has no health route of its own: "/healthcheck" names nothing here.
Reply Admin::Answer(const RouteDecision&) {
  return stock::NotFound();
}
