// The reply on the wire: head and body in one gather write that may stall only so long, then
// either the connection goes on or it closes, staged when the client may still be sending.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "reply.hpp"
#include "request_reader.hpp"
#include "settings.hpp"

// Writes the reply to `request`, head and body in one gather write (a reply to HEAD loses its body
// here), and tells the observer how long the request took since `head_read`, before any linger.
// False when the connection ends here: the client or the service asked for it, or a drain is on.
boost::asio::awaitable<bool> WriteReply(boost::asio::ip::tcp::socket& socket,
                                        const RequestReader& request, Reply& reply,
                                        const HttpSettings& settings,
                                        std::chrono::steady_clock::time_point head_read);
