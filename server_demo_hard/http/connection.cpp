// One client connection as one loop: read, route, answer, wait, write, then keep-alive or close.
#include "connection.hpp"

#include <chrono>
#include <utility>

#include "reply_write.hpp"
#include "request_reader.hpp"
#include "router.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Whether any of `limits` is set: a reader without limits holds no clock for them.
bool AnyLimit(const ReadLimits& limits) {
  constexpr auto kNone = std::chrono::steady_clock::duration::zero();
  return limits.header != kNone || limits.idle != kNone || limits.body != kNone;
}

// What the router settles by itself, alike for every application: a redirect, no route, the "*"
// target, a bad target.
Reply RouterReply(const RouteDecision& route) {
  switch (route.kind) {
    case RouteKind::Redirect:
      return stock::Redirect(route.location);
    case RouteKind::OptionsStar:
      return stock::OptionsStar();
    case RouteKind::BadStar:
      return stock::BadStar();
    case RouteKind::BadTarget:
      return stock::Refused(Refusal::BadTarget);
    case RouteKind::NotFound:
    case RouteKind::Health:
    case RouteKind::Root:
      break;
  }
  return stock::NotFound();
}

}  // namespace

ThreadConnections::ThreadConnections(asio::any_io_executor executor, ConnectionCounts& counts,
                                     HttpObserver* observer)
    : list(executor, counts, observer), held(executor) {}

// Every coroutine frame on the road of a message stays allocated while the message waits for its
// slot, so the road is kept short: the application's handler of "/" is awaited from here directly.
asio::awaitable<void> ServeConnection(tcp::socket socket, Application& app,
                                      const HttpSettings& settings, ThreadConnections& thread) {
  RequestReader request(socket, settings.budget,
                        AnyLimit(settings.limits) ? &settings.limits : nullptr,
                        &thread.list.StakeOwner());
  const ConnectionList::Member member(thread.list, request);
  for (;;) {
    const RequestReader::Head head = co_await request.ReadHead();
    if (head.kind == RequestReader::Head::Kind::Closed) co_return;
    if (head.kind == RequestReader::Head::Kind::Dropped) {
      // A request on its way when a drain closed the connection is lost: the drain counts it.
      if (settings.drain != nullptr && settings.drain->Draining()) thread.list.RequestDropped();
      co_return;
    }
    const auto head_read = settings.observer ? std::chrono::steady_clock::now()
                                             : std::chrono::steady_clock::time_point{};
    // Kept as plain statements: g++ 12 miscompiles co_await inside a conditional expression.
    Reply reply;
    if (head.kind == RequestReader::Head::Kind::Refused) {
      reply = stock::Refused(head.refusal);
    } else if (RouteDecision route = Route(request.method(), request.target());
               route.kind == RouteKind::Health) {
      reply = app.Answer(route);
    } else if (route.kind != RouteKind::Root) {
      reply = RouterReply(route);
    } else if (Body body = co_await request.ReadBody(settings.max_body_size);
               body.status == Body::Status::OverBudget || body.status == Body::Status::TimedOut) {
      reply = stock::Refused(body.status == Body::Status::OverBudget ? Refusal::OverBudget
                                                                     : Refusal::TimedOut);
    } else {
      co_await app.ServeHTTP(route, std::move(body), reply);
    }
    if (reply.before) co_await thread.held.AwaitBefore(socket, *reply.before, thread.list);
    if (!reply.close) {
      const bool discarded = co_await request.DiscardBody();
      reply.close = !discarded;
    }
    request.Finish();
    if (settings.observer) settings.observer->Replied(reply);
    const bool keep = co_await WriteReply(socket, request, reply, settings, head_read);
    if (!keep) co_return;
  }
}
