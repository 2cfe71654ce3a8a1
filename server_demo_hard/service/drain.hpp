// SIGTERM's drain, when Drain_timeout asks for one: stop taking new work, let every request inside
// finish, then end the process; and the supervisor's notifications around it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "drain_state.hpp"
#include "listener.hpp"
#include "logger.hpp"

struct DrainSettings {
  std::chrono::seconds timeout;  // from SIGTERM to the end, whatever is still inside then
  std::chrono::seconds notice;   // how long new connections are still accepted
};

// From now on, SIGTERM starts a drain on `io`: `state` says so (health answers 503, replies close
// their connections) and the supervisor is told STOPPING=1; after the notice `listener` closes and
// its idle connections with it; the process exits 0 once no connection is left, or 1 at the
// timeout, after a line saying how many requests were cut. A second SIGTERM ends the process at
// once, as SIGTERM does without a drain; SIGINT is never caught.
void DrainOnSigterm(boost::asio::io_context& io, DrainState& state, Listener& listener,
                    Logger& mylog, DrainSettings settings);

// Tells a supervisor speaking the systemd notify protocol (NOTIFY_SOCKET) how the service stands,
// e.g. "READY=1"; nothing without one.
void NotifySupervisor(const char* state);
