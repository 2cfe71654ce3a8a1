// The admin listener's routes: /metrics, /status, /status.json and a redirect to the page, each
// read with GET or HEAD only.
#include "admin.hpp"

#include "status_page.hpp"

namespace {

// Prometheus's text format, version 0.0.4.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

// Whether `path` names one of the admin listener's resources.
bool Serves(std::string_view path) {
  return path == "/metrics" || path == "/status" || path == "/status.json" || path == "/";
}

std::string_view DrainName(const DrainState* drain) {
  if (drain == nullptr) return "serving";
  switch (drain->phase()) {
    case DrainState::Phase::Serving:
      break;
    case DrainState::Phase::Notice:
      return "notice";
    case DrainState::Phase::Closing:
      return "closing";
  }
  return "serving";
}

}  // namespace

Admin::Admin(Metrics& metrics, std::function<AdmissionCounts()> now, StatusFacts facts,
             const DrainState* drain)
    : metrics_(metrics),
      now_(std::move(now)),
      facts_(std::move(facts)),
      drain_(drain),
      page_(StatusPage(facts_)),
      sampler_(metrics_, now_) {}

// Not a coroutine: nothing here waits.
boost::asio::awaitable<void> Admin::ServeHTTP(const RouteDecision& route, Body&&, Reply& reply) {
  reply = Serve(route);
  return Ready();
}

// Every resource here is only read, and a scraper or the page reads it with GET: any other method
// is refused rather than answered as if it were one. A path it does not serve stays 404 whatever
// the method.
Reply Admin::Serve(const RouteDecision& route) {
  const std::string& path = route.path;
  if (!Serves(path)) return stock::NotFound();
  if (route.method == Method::Other) return stock::MethodNotAllowed("GET, HEAD");
  if (path == "/metrics") {
    const bool draining = drain_ != nullptr && drain_->Draining();
    return Reply{.body = metrics_.Expose(now_(), draining), .content_type = kMetricsType};
  }
  if (path == "/status") return Reply{.body = page_, .content_type = kHtmlType};
  if (path == "/status.json") return Reply{.body = Json(), .content_type = kJsonType};
  return stock::Redirect("/status");  // "/"
}

std::string Admin::Json() const {
  const std::chrono::duration<double> up = std::chrono::steady_clock::now() - metrics_.Started();
  return StatusJson(facts_, metrics_.StartedUnixSeconds(), up.count(), DrainName(drain_),
                    sampler_.History());
}

// The admin listener has no health route of its own: "/healthcheck" names nothing here.
Reply Admin::Answer(const RouteDecision&) {
  return stock::NotFound();
}
