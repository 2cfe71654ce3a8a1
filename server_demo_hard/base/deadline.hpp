// An operation and a timer, whichever ends first: the one shape of every time limit on a socket or
// a cache exchange, so that each of them cancels, waits and reports alike.
#pragma once

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

// Which of the two ended first.
enum class First { Operation, Timer };

// Starts `op` (an operation made with boost::asio::deferred) and a wait on `timer` as its caller
// set it, and cancels the other as soon as one of them ends. Completes once both have ended, so
// nothing is left pending on the socket or the timer, with which ended first followed by the
// operation's own results; its error comes back among them as a value, never thrown (the timer's
// says nothing that which ended first does not). An operation that lost may still have done some
// of its work (bytes written or read): its results say how much. An operation of its own, with no
// coroutine frame.
template <class Operation>
auto Within(boost::asio::steady_timer& timer, Operation&& op) {
  namespace asio = boost::asio;
  return asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                 std::forward<Operation>(op))
      .async_wait(asio::experimental::wait_for_one(),
                  asio::deferred([](std::array<std::size_t, 2> order, boost::system::error_code,
                                    auto... results) {
                    const First first = order[0] == 0 ? First::Timer : First::Operation;
                    return asio::deferred.values(first, std::move(results)...);
                  }));
}
