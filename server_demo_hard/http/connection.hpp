// The life of one client connection: read a request, route it, ask the application, wait for what
// comes before the reply, write the reply; again while the connection stays open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "application.hpp"
#include "connection_list.hpp"
#include "reply_wait.hpp"
#include "settings.hpp"

// What the connections served on one io_context share, made once per thread by the listener:
// passed as one reference, so every connection's frame holds one pointer for both.
struct ThreadConnections {
  // Counts the connections in `counts` and tells `observer`, when set, of each that opens or
  // closes.
  ThreadConnections(boost::asio::any_io_executor executor, ConnectionCounts& counts,
                    HttpObserver* observer);

  ConnectionList list;  // the connections themselves
  HeldReplies held;     // their replies held back for what must happen before them
};

// Serves requests on `socket` one after another until either side ends the connection. Everything
// it holds lives in this one coroutine frame, so a message waiting for its slot keeps only the
// socket, an empty read buffer and what the application keeps.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, Application& app,
                                             const HttpSettings& settings,
                                             ThreadConnections& thread);
