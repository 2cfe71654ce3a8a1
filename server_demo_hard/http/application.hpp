// The seam between the HTTP layer and the service. The connection reads a request, the router
// decides where it goes, and the application answers: it never sees a socket, and the HTTP layer
// knows no handler and no route text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "body.hpp"
#include "reply.hpp"
#include "router.hpp"

class Application {
 public:
  virtual ~Application() = default;

  // A request to the "/" subtree (`route.path` says where in it), with its body read whole (or how
  // reading it failed). The body is read first because the handler of "/" always needs it; a
  // client that asked for 100-continue gets it as the read begins. The answer goes into `reply`,
  // the connection's own, rather than back as a value: a returned reply would be held twice more
  // (the awaited value and the coroutine's result) in the frames of every waiting message.
  virtual boost::asio::awaitable<void> ServeHTTP(const RouteDecision& route, Body&& body,
                                                 Reply& reply) = 0;

  // A route that needs no body and never waits: "/healthcheck". What the router settles by itself
  // (a redirect, no route, the "*" target) the HTTP layer answers without asking.
  virtual Reply Answer(const RouteDecision& route) = 0;
};

// What the HTTP layer tells whoever watches it (the metrics); every call is cheap and never waits.
// Without an observer the HTTP layer does none of this, not even reading the clock.
class HttpObserver {
 public:
  virtual ~HttpObserver() = default;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // Just before the reply is written: a client that has its reply finds it counted.
  virtual void Replied(const Reply& reply) = 0;
  // Once the reply's write has ended (sent, or failed), `took` after the request's head was read.
  virtual void Written(const Reply& reply, std::chrono::steady_clock::duration took) = 0;
};

// An awaitable that is already done: for a handler whose answer needed no waiting.
inline boost::asio::awaitable<void> Ready() {
  co_return;
}
