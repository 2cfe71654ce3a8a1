// How the service awaits an Asio operation: its error comes back as a value (the first element of
// a tuple) instead of being thrown, and the operation is deferred, so awaiting it adds no
// coroutine frame to the awaiting request.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::deferred);
