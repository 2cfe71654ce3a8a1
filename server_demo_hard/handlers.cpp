#include "handlers.hpp"

#include <unistd.h>

#include "cache_delay.hpp"
#include "encryption.hpp"
#include "reply.hpp"

namespace asio = boost::asio;

namespace {

Reply ImmediateReplyFor(Verdict verdict) {
  const ImmediateReply r = ImmediateFor(verdict);
  if (r.error) return ErrorReply(r.status, r.text);
  return Reply{r.status, std::string(r.text)};
}

}  // namespace

Reply ErrorReply(unsigned status, std::string_view text, bool close) {
  Reply r{status, std::string(text), true, close};
  r.body.push_back('\n');
  return r;
}

limitHandler::limitHandler(std::int64_t maxConns, const ServiceContext& ctx)
    : ctx_(ctx), connc_(maxConns) {
  // The digest library initialises itself on first use, which takes milliseconds: done here,
  // before serving, it does not delay the first message's reply.
  CalcHmac(kGreetingLog, ctx_.config.Default.Digest_key);
}

std::unique_ptr<limitHandler> NewLimitHandler(std::int64_t maxConns, const ServiceContext& ctx) {
  return std::make_unique<limitHandler>(maxConns, ctx);
}

asio::awaitable<Reply> limitHandler::ServeHTTP(RequestBody& body) {
  BodyResult result = co_await body.ReadAll();
  if (result.status == BodyResult::Status::TooLarge) {
    co_return ErrorReply(413, kBodyTooLarge, true);
  }
  if (result.status == BodyResult::Status::Broken) {
    co_return ErrorReply(400, kBodyFormatWrong, true);
  }
  Decision decision = DecideReply(result.bytes, ctx_.config.Default.Shutdown_word);
  // The body is not needed past the decision; a waiting request keeps only its message.
  std::string().swap(result.bytes);
  switch (decision.verdict) {
    case Verdict::Greeting:
      co_await ctx_.mylog.AsyncPrintln(kGreetingLog);
      break;
    case Verdict::Refund:
      co_await ctx_.mylog.AsyncPrintf(RefundLogLine(decision.text));
      break;
    case Verdict::Shutdown:
      // No reply, no cleanup: the process ends here.
      _exit(1);
    case Verdict::Message:
      co_return co_await ServeMessage(std::move(decision.text));
    default:
      break;
  }
  co_return ImmediateReplyFor(decision.verdict);
}

asio::awaitable<Reply> limitHandler::ServeMessage(std::string msg) {
  co_await ctx_.ReqCount.CountIn();
  if (!co_await connc_.Take(Time_503)) {
    co_await Sleep(SleepShortTime);
    co_await AsyncConsoleLine("Up to MAX connection limit...");
    Reply busy = ErrorReply(503, kTooBusy);
    ctx_.ReqCount.CountOut();
    co_return busy;
  }
  co_await AsyncConsoleLine("New connection coming...");
  std::string value = co_await CalcResp(ctx_, std::move(msg), ctx_.MemcacheEnabled);
  Reply reply{200, std::move(value)};
  connc_.Put();
  ctx_.ReqCount.CountOut();
  co_return reply;
}

asio::awaitable<std::string> CalcResp(const ServiceContext& ctx, std::string mykey,
                                      std::int64_t memcache_enabled) {
  std::string value = CalcHmac(mykey, ctx.config.Default.Digest_key);
  if (memcache_enabled != 1 || ctx.mc == nullptr) {
    co_await Sleep(SleepLongTime);
  } else {
    co_await CachedDelay(*ctx.mc, std::move(mykey), value);
  }
  co_return value;
}

Reply healthCheckHandler(const ServiceContext& ctx) {
  return Reply{200, "Request Count : " + std::to_string(ctx.ReqCount.Len())};
}
