// The handler of "/" (decide, count in, wait for a slot, compute or refuse), the health count and
// the routes that lead to them.
#include "handlers.hpp"

#include <unistd.h>

#include "cache_delay.hpp"
#include "encryption.hpp"
#include "service_replies.hpp"
#include "sleep.hpp"
#include "verdict.hpp"

namespace asio = boost::asio;

limitHandler::limitHandler(std::int64_t maxConns, const ServiceContext& ctx)
    : ctx_(ctx), connc_(maxConns, ctx.timings.refusal_pause) {
  // The digest library initialises itself on first use, which takes milliseconds: done here,
  // before serving, it does not delay the first message's reply.
  CalcHmac(kGreetingLog, ctx_.config.Default.Digest_key);
}

std::unique_ptr<limitHandler> NewLimitHandler(std::int64_t maxConns, const ServiceContext& ctx) {
  return std::make_unique<limitHandler>(maxConns, ctx);
}

namespace {

// A reply's log line: handed to its writer when the connection starts waiting for it, with its
// share of the byte budget held until the reply has gone.
class LineBeforeReply final : public BeforeReply {
 public:
  LineBeforeReply(PendingLine line, ByteBudget::Charge charge)
      : line_(std::move(line)), charge_(std::move(charge)) {}
  void Start(asio::any_io_executor executor, asio::any_completion_handler<void()> done) override {
    std::move(line_).Post(std::move(executor), std::move(done));
  }

 private:
  PendingLine line_;           // the line, until it is handed over
  ByteBudget::Charge charge_;  // what the line holds of the byte budget
};

std::unique_ptr<BeforeReply> LineFirst(PendingLine line, ByteBudget::Charge charge = {}) {
  return std::make_unique<LineBeforeReply>(std::move(line), std::move(charge));
}

// An admitted message's console line, awaited before its work begins: the delay starts once the
// line is out, and a stalled output holds the message in its slot. Made here, not in the
// coroutine, so that its frame keeps only the operation and not the line it was made from.
auto NewConnectionLine() {
  return PendingConsoleLine("New connection coming...").Written();
}

}  // namespace

// Not a coroutine: the decision needs no waiting, and a message goes straight on to ServeMessage,
// so a waiting request keeps no frame of this call. The body is freed here, once decoded: what
// goes on is the decoded message or the log line, with the body's share of the byte budget resized
// to it.
asio::awaitable<void> limitHandler::ServeHTTP(Body&& request_body, Reply& reply) {
  Body body = std::move(request_body);
  if (body.status != Body::Status::Ok) {
    reply =
        body.status == Body::Status::TooLarge ? stock::BodyTooLarge() : stock::BodyFormatWrong();
    return Ready();
  }
  Decision decision = DecideReply(body.bytes, ctx_.config.Default.Shutdown_word);
  body.bytes = std::string();
  switch (decision.verdict) {
    case Verdict::Shutdown:
      // No reply, no cleanup: the process ends here.
      _exit(1);
    case Verdict::Message:
      if (!body.charge.Resize(decision.text.capacity())) break;
      return ServeMessage(std::move(decision.text), std::move(body.charge), reply);
    default:
      if (AnswerAtOnce(std::move(decision), std::move(body.charge), reply)) return Ready();
      break;
  }
  reply = stock::Refused(Refusal::OverBudget);
  return Ready();
}

// The greeting, a refund and the 400s: the stock reply, written once the log line of the first
// two has gone out. False when the byte budget cannot hold the line.
bool limitHandler::AnswerAtOnce(Decision decision, ByteBudget::Charge charge, Reply& reply) {
  reply = stock::ForVerdict(decision.verdict);
  if (decision.verdict == Verdict::Greeting) {
    reply.before = LineFirst(ctx_.mylog.PendingPrintln(kGreetingLog));
  } else if (decision.verdict == Verdict::Refund) {
    std::string line = RefundLogLine(decision.text, ctx_.mylog.Begin(RefundLogSize(decision.text)));
    decision.text = std::string();
    if (!charge.Resize(line.capacity())) return false;
    reply.before = LineFirst(ctx_.mylog.Pending(std::move(line)), std::move(charge));
  }
  return true;
}

// Counted in before the wait for a slot, so "/healthcheck" sees waiting requests too. Both waits
// keep their state in this frame, one waiter after the other, and what follows the wait runs in a
// frame of its own: a waiting request holds this one frame and no other of the handler's or the
// pool's. The guards give back in reverse order of taking, token first and then the count, on every
// way out.
// `charge` is the message's share of the byte budget, held for as long as the request is inside.
asio::awaitable<void> limitHandler::ServeMessage(std::string msg,
                                                 [[maybe_unused]] ByteBudget::Charge charge,
                                                 Reply& reply) {
  TokenPool::Waiter waiter;
  const InFlightCounter::Entry counted = co_await ctx_.ReqCount.AsyncCountIn(waiter);
  const auto waiting_since = std::chrono::steady_clock::now();
  // A request turned away is refused the refusal pause after the wait's deadline: the slot pool's
  // waits linger on their own timers, so a burst of refusals holds no timer and no frame more.
  const TokenPool::Token token = co_await connc_.AsyncTake(waiter, ctx_.timings.admission_wait);
  if (ctx_.metrics) {
    ctx_.metrics->SlotWait(token ? std::chrono::steady_clock::now() - waiting_since
                                 : ctx_.timings.admission_wait);
  }
  // Named, not awaited in place: g++ 12 miscompiles co_await of a conditional expression.
  asio::awaitable<void> next = token ? Admitted(std::move(msg), reply) : TurnedAway(reply);
  co_await std::move(next);
}

asio::awaitable<void> limitHandler::Admitted(std::string msg, Reply& reply) {
  co_await NewConnectionLine();
  std::string value = co_await CalcResp(ctx_, std::move(msg));
  reply = stock::Digest(std::move(value));
}

// No slot within the admission wait. Its console line goes out before the reply, as the
// connection waits for it: a turned-away request no longer counts as inside meanwhile. A coroutine
// that never waits, so that ServeMessage awaits one of two in one place: a plain call instead
// grew the frame that every waiting request holds.
asio::awaitable<void> limitHandler::TurnedAway(Reply& reply) {
  reply = stock::TooBusy();
  reply.before = LineFirst(PendingConsoleLine("Up to MAX connection limit..."));
  co_return;
}

asio::awaitable<std::string> CalcResp(const ServiceContext& ctx, std::string mykey) {
  std::string value = CalcHmac(mykey, ctx.config.Default.Digest_key);
  if (ctx.MemcacheEnabled != 1 || ctx.mc == nullptr) {
    co_await Sleep(ctx.timings.uncached_delay);
  } else {
    co_await CachedDelay(*ctx.mc, std::move(mykey), value, ctx.timings.cached, ctx.metrics);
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
  if (route.kind != RouteKind::Health) return stock::NotFound();
  Reply reply = healthCheckHandler(root_);
  if (drain_ != nullptr && drain_->Draining()) reply.status = 503;
  return reply;
}
