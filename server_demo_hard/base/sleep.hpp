// The one way a coroutine waits a while.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

// Waits `wait` on a timer of the calling coroutine's executor, due on the millisecond grid; never
// blocks a thread and never throws (a cancelled wait just ends early). Every delay of a reply is
// one of these.
boost::asio::awaitable<void> Sleep(std::chrono::nanoseconds wait);
