// The life of one client connection: read a request, route it, ask the application, write the
// reply; again while the connection stays open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "application.hpp"

// What the HTTP layer needs to know of the configuration.
struct HttpSettings {
  std::uint64_t max_body_size = 10485760;  // largest request body read into memory
  HttpObserver* observer = nullptr;        // told of connections and replies, when set
  ByteBudget* budget = nullptr;            // bounds the request bytes held, when set
};

// Serves requests on `socket` one after another until either side ends the connection. Everything
// it holds lives in this one coroutine frame, so a message waiting for its slot keeps only the
// socket, an empty read buffer and what the application keeps.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, Application& app,
                                             const HttpSettings& settings);
