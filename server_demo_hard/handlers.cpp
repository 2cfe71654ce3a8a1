// The handler of "/" (decide, count in, wait for a slot, compute or refuse), the health count and
// the routes that lead to them.
#include "handlers.hpp"

#include <unistd.h>

#include "cache_delay.hpp"
#include "encryption.hpp"
#include "service_replies.hpp"
#include "verdict.hpp"

namespace asio = boost::asio;

limitHandler::limitHandler(std::int64_t maxConns, const ServiceContext& ctx)
    : ctx_(ctx), connc_(maxConns) {
  // The digest library initialises itself on first use, which takes milliseconds: done here,
  // before serving, it does not delay the first message's reply.
  CalcHmac(kGreetingLog, ctx_.config.Default.Digest_key);
}

std::unique_ptr<limitHandler> NewLimitHandler(std::int64_t maxConns, const ServiceContext& ctx) {
  return std::make_unique<limitHandler>(maxConns, ctx);
}

// Not a coroutine: the decision needs no waiting, and a message goes straight on to ServeMessage,
// so a waiting request keeps no frame of this call and no copy of its body.
asio::awaitable<void> limitHandler::ServeHTTP(Body&& body, Reply& reply) {
  if (body.status != Body::Status::Ok) {
    reply =
        body.status == Body::Status::TooLarge ? stock::BodyTooLarge() : stock::BodyFormatWrong();
    return Ready();
  }
  Decision decision = DecideReply(body.bytes, ctx_.config.Default.Shutdown_word);
  switch (decision.verdict) {
    case Verdict::Shutdown:
      // No reply, no cleanup: the process ends here.
      _exit(1);
    case Verdict::Message:
      return ServeMessage(std::move(decision.text), reply);
    default:
      return AnswerAtOnce(std::move(decision), reply);
  }
}

// The greeting, a refund and the 400s: a log line for the first two, then the stock reply.
asio::awaitable<void> limitHandler::AnswerAtOnce(Decision decision, Reply& reply) {
  if (decision.verdict == Verdict::Greeting) co_await ctx_.mylog.AsyncPrintln(kGreetingLog);
  if (decision.verdict == Verdict::Refund) {
    co_await ctx_.mylog.AsyncPrintf(RefundLogLine(decision.text));
  }
  reply = stock::ForVerdict(decision.verdict);
}

// Counted in before the wait for a slot, so "/healthcheck" sees waiting requests too. Both waits
// keep their state in this frame, one waiter after the other, and what follows the wait runs in a
// frame of its own: a waiting request holds this one frame and no other of the handler's or the
// pool's. The guards give back in reverse order of taking, token first and then the count, on every
// way out.
asio::awaitable<void> limitHandler::ServeMessage(std::string msg, Reply& reply) {
  TokenPool::Waiter waiter;
  const InFlightCounter::Entry counted = co_await ctx_.ReqCount.AsyncCountIn(waiter);
  const auto waiting_since = std::chrono::steady_clock::now();
  const TokenPool::Token token = co_await connc_.AsyncTake(waiter, Time_503);
  if (ctx_.metrics) ctx_.metrics->SlotWait(std::chrono::steady_clock::now() - waiting_since);
  // Named, not awaited in place: g++ 12 miscompiles co_await of a conditional expression.
  asio::awaitable<void> next = token ? Admitted(std::move(msg), reply) : TurnedAway(reply);
  co_await std::move(next);
}

asio::awaitable<void> limitHandler::Admitted(std::string msg, Reply& reply) {
  co_await AsyncConsoleLine("New connection coming...");
  std::string value = co_await CalcResp(ctx_, std::move(msg));
  reply = stock::Digest(std::move(value));
}

// No slot within the admission wait.
asio::awaitable<void> limitHandler::TurnedAway(Reply& reply) {
  co_await Sleep(SleepShortTime);
  co_await AsyncConsoleLine("Up to MAX connection limit...");
  reply = stock::TooBusy();
}

asio::awaitable<std::string> CalcResp(const ServiceContext& ctx, std::string mykey) {
  std::string value = CalcHmac(mykey, ctx.config.Default.Digest_key);
  if (ctx.MemcacheEnabled != 1 || ctx.mc == nullptr) {
    co_await Sleep(SleepLongTime);
  } else {
    co_await CachedDelay(*ctx.mc, std::move(mykey), value, Delays{}, ctx.metrics);
  }
  co_return value;
}

AdmissionCounts limitHandler::Counts() const {
  return AdmissionCounts{
      .in_flight = ctx_.ReqCount.Len(), .waiting = connc_.Waiting(), .slots_busy = connc_.Held()};
}

Reply healthCheckHandler(const limitHandler& handler) {
  return stock::Health(handler.Counts().in_flight);
}

// Not a coroutine: the handler's own frame is the only one this call adds to a waiting request.
asio::awaitable<void> Mux::ServeHTTP(const RouteDecision&, Body&& body, Reply& reply) {
  return root_.ServeHTTP(std::move(body), reply);
}

Reply Mux::Answer(const RouteDecision& route) {
  if (route.kind == RouteKind::Health) return healthCheckHandler(root_);
  return stock::NotFound();
}
