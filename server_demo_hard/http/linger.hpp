// A staged close (stop writing, then read what the client still sends for a while): closing a
// socket with unread data makes the kernel reset the connection, and the client could lose the
// reply before it, or a request it sent just then could meet a reset instead of an orderly end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

// Ends the service's sending side of `socket`, then reads and drops what the client sends, for at
// most half a second or 4 MiB, until the client's end. The bytes it dropped.
boost::asio::awaitable<std::size_t> LingerClose(boost::asio::ip::tcp::socket& socket);
