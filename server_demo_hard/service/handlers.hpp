// The service behind the HTTP layer: the handler of "/" with its admission control, the health
// count and the reply computation, and the routes that lead to them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "admission.hpp"
#include "application.hpp"
#include "config.hpp"
#include "drain_state.hpp"
#include "logger.hpp"
#include "memcache_client.hpp"
#include "message_timings.hpp"
#include "service_view.hpp"
#include "var.hpp"
#include "verdict.hpp"

// What start-up made and every request shares; never replaced once serving begins.
struct ServiceContext {
  const Config& config;                // settings read at start-up
  Logger& mylog;                       // the service logger
  InFlightCounter& ReqCount;           // message requests inside the service
  memcache::Client* mc;                // the cache client
  std::int64_t MemcacheEnabled;        // 1 when the start-up probe succeeded
  ServiceRecorder* metrics = nullptr;  // recorded into when the admin listener is on
  MessageTimings timings{};            // the admission wait and the delays
};

// The handler of "/": decides what a body asks for, admits at most `maxConns` messages at once
// (the rest queue, first come first served, until their deadline), and answers.
class limitHandler {
 public:
  limitHandler(std::int64_t maxConns, const ServiceContext& ctx);

  // Answers `body` into `reply`, which must outlive the returned awaitable.
  boost::asio::awaitable<void> ServeHTTP(Body&& body, Reply& reply);

  // What "/healthcheck" and the metrics read: requests inside, waiting, slots held.
  AdmissionCounts Counts() const;

 private:
  bool AnswerAtOnce(Decision decision, ByteBudget::Charge charge, Reply& reply);
  boost::asio::awaitable<void> ServeMessage(std::string msg, ByteBudget::Charge charge,
                                            Reply& reply);
  boost::asio::awaitable<void> Admitted(std::string msg, Reply& reply);
  boost::asio::awaitable<void> TurnedAway(Reply& reply);

  const ServiceContext& ctx_;
  TokenPool connc_;  // admission slots; full at start
};

std::unique_ptr<limitHandler> NewLimitHandler(std::int64_t maxConns, const ServiceContext& ctx);

// The handler of "/healthcheck": the number of message requests inside, never waiting.
Reply healthCheckHandler(const limitHandler& handler);

// The service's routes as the HTTP layer sees them: "/" goes to the handler, "/healthcheck" to the
// health count.
class Mux final : public Application {
 public:
  // While `drain` (when given) says the service is draining, "/healthcheck" answers 503 with its
  // usual body, so a balancer stops sending.
  explicit Mux(limitHandler& root, const DrainState* drain = nullptr)
      : root_(root), drain_(drain) {}

  boost::asio::awaitable<void> ServeHTTP(const RouteDecision& route, Body&& body,
                                         Reply& reply) override;
  Reply Answer(const RouteDecision& route) override;

 private:
  limitHandler& root_;
  const DrainState* drain_;
};

// The digest of `mykey`, returned after the delay: long while caching is off, else the one the
// cache lookup chooses.
boost::asio::awaitable<std::string> CalcResp(const ServiceContext& ctx, std::string mykey);
