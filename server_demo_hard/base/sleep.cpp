// A wait on the timer grid.
#include "sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "no_throw.hpp"
#include "timer_grid.hpp"

namespace asio = boost::asio;

asio::awaitable<void> Sleep(std::chrono::nanoseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, DueAfter(wait));
  co_await timer.async_wait(kNoThrow);  // a cancelled sleep just ends
}
