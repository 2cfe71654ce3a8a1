// The HTTP/1.x listener and the connection loop: accept with back-off, then one coroutine per
// connection that reads a request, routes it, runs a handler and writes the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "handlers.hpp"

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const ServiceContext& ctx, limitHandler& root);

  // Binds and listens on "host:port" (empty host: every local address, IPv6 and IPv4). Returns
  // the error text, or an empty string on success.
  std::string Listen(const std::string& listen_addr);

  // Accepts until a non-temporary accept error, which it returns as text.
  boost::asio::awaitable<std::string> Serve();

 private:
  boost::asio::io_context& io_;
  const ServiceContext& ctx_;
  limitHandler& root_;  // the handler of "/"
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string listen_addr_;  // as configured, for error texts
};

// "Tue, 15 Dec 2026 05:10:24 GMT" for the current second.
std::string HttpDate();
