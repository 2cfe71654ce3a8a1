// The listening socket and its accept loops: bind, share the socket across the io_contexts, accept
// with back-off, and start one connection coroutine per client.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application.hpp"
#include "connection.hpp"
#include "logger.hpp"
#include "repeating_diagnostic.hpp"
#include "result.hpp"

class Listener {
 public:
  Listener(boost::asio::io_context& io, Application& app, HttpSettings settings);

  // Binds and listens on "host:port" (empty host: every local address, IPv6 and IPv4); the error
  // text names the operation and the address.
  Result<void> Listen(const std::string& listen_addr);

  // Accepts on `io` until a non-temporary accept error, which it returns as text, or until a drain
  // closes it (an empty text). Runs on each io_context of the service at once, one thread each: a
  // connection stays on the io_context that accepted it, so its steps never cross threads and need
  // no strand.
  boost::asio::awaitable<std::string> Serve(boost::asio::io_context& io);

  // The end of a drain's notice: stops accepting, on every loop, and closes the connections that
  // wait for a next request of which nothing has come. The rest close after their reply.
  void CloseForDrain();
  // Connections being served, on every loop.
  std::int64_t Open() const { return open_.load(std::memory_order_acquire); }

 private:
  // One io_context's accept loop, with the connections it accepted.
  struct Loop {
    explicit Loop(boost::asio::io_context& c) : io(c), connections(c.get_executor()) {}
    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor* acceptor = nullptr;  // while the loop accepts
    ConnectionList connections;
  };
  Loop& AddLoop(boost::asio::io_context& io);

  std::string Share(boost::asio::ip::tcp::acceptor& acceptor);
  std::chrono::milliseconds NextPause();

  boost::asio::io_context& io_;  // the first io_context: it accepts on the listening socket itself
  Application& app_;             // answers what the connections read
  std::atomic<std::int64_t> open_{0};  // connections being served; before settings_, which counts
  const HttpSettings settings_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string listen_addr_;  // as configured, for error texts
  // The accept back-off, shared by the accept loops: 0 after a successful accept.
  std::atomic<std::int64_t> pause_ms_{0};
  std::mutex loops_mu_;                       // guards loops_ while loops start
  std::vector<std::unique_ptr<Loop>> loops_;  // one for each Serve
  std::atomic<bool> drain_closed_{false};     // CloseForDrain has been called
  // The accept error lines on standard error, shared by the accept loops as the back-off is: the
  // loops fail together (one socket, one descriptor table), so a shortage gives one line and a
  // count, never one line per loop, and no loop ever waits for standard error to take a line.
  RepeatingDiagnostic accept_errors_{DefaultLogger(), "http: accept error"};
};
