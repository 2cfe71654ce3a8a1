// The service behind the HTTP layer: the handler of "/" with its admission control, the health
// count, the reply computation and the delay policy that the cache chooses between.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "admission.hpp"
#include "application.hpp"
#include "config.hpp"
#include "logger.hpp"
#include "memcache/client.hpp"
#include "metrics.hpp"
#include "var.hpp"
#include "verdict.hpp"

// What start-up made and every request shares; never replaced once serving begins.
struct ServiceContext {
  const Config& config;          // settings read at start-up
  Logger& mylog;                 // the service logger
  InFlightCounter& ReqCount;     // message requests inside the service
  memcache::Client* mc;          // the cache client
  std::int64_t MemcacheEnabled;  // 1 when the start-up probe succeeded
  Metrics* metrics = nullptr;    // recorded into when the admin listener is on
};

// The handler of "/": decides what a body asks for, admits at most `maxConns` messages at once
// (the rest queue, first come first served, until their deadline), and answers.
class limitHandler {
 public:
  limitHandler(std::int64_t maxConns, const ServiceContext& ctx);

  // Answers `body` into `reply`, which must outlive the returned awaitable.
  boost::asio::awaitable<void> ServeHTTP(Body&& body, Reply& reply);

  const TokenPool& Slots() const { return connc_; }

 private:
  boost::asio::awaitable<void> AnswerAtOnce(Decision decision, Reply& reply);
  boost::asio::awaitable<void> ServeMessage(std::string msg, Reply& reply);
  boost::asio::awaitable<void> Admitted(std::string msg, Reply& reply);
  boost::asio::awaitable<void> TurnedAway(Reply& reply);

  const ServiceContext& ctx_;
  TokenPool connc_;  // admission slots; full at start
};

std::unique_ptr<limitHandler> NewLimitHandler(std::int64_t maxConns, const ServiceContext& ctx);

// The handler of "/healthcheck": the number of message requests inside, never waiting.
Reply healthCheckHandler(const ServiceContext& ctx);

// The service's routes as the HTTP layer sees them: "/" goes to the handler, "/healthcheck" to the
// health count, and what the router settles by itself (a redirect, no route) to the stock replies.
class Mux final : public Application {
 public:
  Mux(limitHandler& root, const ServiceContext& ctx) : root_(root), ctx_(ctx) {}

  boost::asio::awaitable<void> ServeHTTP(const RouteDecision& route, Body&& body,
                                         Reply& reply) override;
  Reply Answer(const RouteDecision& route) override;

 private:
  limitHandler& root_;
  const ServiceContext& ctx_;
};

// The digest of `mykey`, returned after the delay: long while caching is off, else the one the
// cache lookup chooses.
boost::asio::awaitable<std::string> CalcResp(const ServiceContext& ctx, std::string mykey,
                                             std::int64_t memcache_enabled);

// ---- The delays, and the cache's say in them ----------------------------------------------------

// The item the probe stores; other processes sharing the server share it too.
inline constexpr std::string_view kProbeKey = "cstor";
inline constexpr std::string_view kProbeValue = "quillmark";

// Stores the probe item. Success, and only success, means caching may be turned on; on failure
// the caller prints and logs the error text.
boost::asio::awaitable<memcache::Status> ProbeCache(memcache::Client& mc);

// Waits `wait` on a timer of the calling coroutine's executor; never blocks a thread and never
// throws (a cancelled wait just ends early). Every delay of a reply is one of these.
boost::asio::awaitable<void> Sleep(std::chrono::nanoseconds wait);

// The two waits the cached delay chooses between; tests shorten them.
struct Delays {
  std::chrono::nanoseconds short_delay = SleepShortTime;
  std::chrono::nanoseconds long_delay = SleepLongTime;
};

// Looks `mykey` up. A hit waits the short delay. Anything else adds `value` under `mykey`
// (whatever the add's outcome) and waits the long delay. The look-up and add come first, so their
// time adds to the wait.
boost::asio::awaitable<void> CachedDelay(memcache::Client& mc, std::string mykey, std::string value,
                                         Delays delays = {}, Metrics* metrics = nullptr);
