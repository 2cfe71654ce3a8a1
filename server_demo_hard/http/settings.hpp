// What the HTTP layer needs to know of the configuration, and where it reports: one value the
// listener keeps and every connection reads.
#pragma once

#include <chrono>
#include <cstdint>

#include "application.hpp"
#include "byte_budget.hpp"
#include "drain_state.hpp"
#include "request_reader.hpp"

// What the HTTP layer needs to know of the configuration.
struct HttpSettings {
  std::uint64_t max_body_size = 10485760;             // largest request body read into memory
  HttpObserver* observer = nullptr;                   // told of connections and replies, when set
  ByteBudget* budget = nullptr;                       // bounds the request bytes held, when set
  const DrainState* drain = nullptr;                  // a drain in progress, when set
  ReadLimits limits{};                                // how long a client may take to send
  std::chrono::steady_clock::duration write_limit{};  // a reply's longest stall; zero: none
  // Client sockets kept open at most: at the cap, a newcomer makes room by closing a connection
  // that holds no request (idle first, then an unfinished head, oldest first); 0: no cap.
  std::int64_t max_open = 0;
};
