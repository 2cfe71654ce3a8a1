// The HTTP/1.x listener and the connection loop: accept with back-off, then one coroutine per
// connection that reads a request, routes it, runs a handler and writes the reply.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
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

  // Accepts on `io` until a non-temporary accept error, which it returns as text. Runs on each
  // io_context of the service at once, one thread each: a connection stays on the io_context
  // that accepted it, so its steps never cross threads and need no strand.
  boost::asio::awaitable<std::string> Serve(boost::asio::io_context& io);

 private:
  std::string Share(boost::asio::ip::tcp::acceptor& acceptor);
  std::chrono::milliseconds NextPause();

  boost::asio::io_context& io_;
  const ServiceContext& ctx_;
  limitHandler& root_;  // the handler of "/"
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string listen_addr_;  // as configured, for error texts
  // The accept back-off, shared by the accept loops: 0 after a successful accept.
  std::atomic<std::int64_t> pause_ms_{0};
};
