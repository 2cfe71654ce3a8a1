// A request body as the connection read it: the bytes, or why they could not all be read.
#pragma once

#include <string>

#include "byte_budget.hpp"

struct Body {
  enum class Status {
    Ok,
    Broken,      // the client stopped sending, or sent a broken chunked framing
    TooLarge,    // larger than the configured largest body
    OverBudget,  // the service holds too many request bytes to take this one now
    TimedOut,    // the client paused longer than the body's time limit
  } status = Status::Ok;
  std::string bytes;            // the whole body, when Ok
  ByteBudget::Charge charge{};  // what `bytes` holds of the byte budget; goes with them
};
