// The drain: stop taking new work, let every request inside finish, and say how it ended; SIGTERM,
// which starts it in a service that has Drain_timeout; and the supervisor's notifications around
// it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>

#include "drain_state.hpp"
#include "listener.hpp"
#include "logger.hpp"

// A drain's two waits. Whole seconds from the configuration; a test's service drains in less.
struct DrainSettings {
  std::chrono::milliseconds timeout{};  // from the start to the end, whatever is still inside then
  std::chrono::milliseconds notice{};   // how long new connections are still accepted
};

// What a drain left when it ended.
struct DrainOutcome {
  std::int64_t inside = 0;    // requests still inside at the timeout
  std::int64_t at_close = 0;  // requests cut on their way to a connection the close ended as idle
  // The process's exit status after the drain: 0 when no request was cut, 1 otherwise.
  int ExitStatus() const { return inside + at_close == 0 ? 0 : 1; }
};

// A drain from its start to its last line: `state` says so at once (health answers 503, replies
// close their connections) and the supervisor is told STOPPING=1; after the notice `listener`
// closes and its idle connections with it; the drain ends once no connection is left, or at the
// timeout, with a line saying whether and how many requests were cut (waited for at most a second:
// an output stalled for good must not hold the end up). Completes with what it left.
boost::asio::awaitable<DrainOutcome> RunDrain(DrainState& state, Listener& listener, Logger& mylog,
                                              DrainSettings settings);

// Waits for the SIGTERM `signals` catches. From then on SIGTERM is no longer caught, so a second
// one ends the process at once, as SIGTERM does without a drain; SIGINT is never caught. False when
// the wait ended otherwise (the service stopping).
boost::asio::awaitable<bool> AwaitSigterm(boost::asio::signal_set& signals);

// Tells a supervisor speaking the systemd notify protocol (NOTIFY_SOCKET) how the service stands,
// e.g. "READY=1"; nothing without one.
void NotifySupervisor(const char* state);
