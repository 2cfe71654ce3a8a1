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
#include "settings.hpp"

class Listener {
 public:
  Listener(boost::asio::io_context& io, Application& app, HttpSettings settings);

  // Binds and listens on "host:port" (empty host: every local address, IPv6 and IPv4); the error
  // text names the operation and the address.
  Result<void> Listen(const std::string& listen_addr);
  // The port listened on once Listen has succeeded: the one the system chose for port 0 (a test's
  // service); 0 before.
  std::uint16_t Port() const;

  // Accepts on `io` until a non-temporary accept error, which it returns as text, or until a drain
  // closes it (an empty text). Runs on each io_context of the service at once, one thread each: a
  // connection stays on the io_context that accepted it, so its steps never cross threads and need
  // no strand.
  boost::asio::awaitable<std::string> Serve(boost::asio::io_context& io);

  // A drain's close, in three steps. StopAccepting: new connections are no longer taken in (their
  // handshakes go unanswered, so their clients try again and then find the port closed), while the
  // ones already on their way finish. CloseForDrain: what waits in the accept queue is accepted,
  // the listener closes on every loop, and the connections that wait for a next request of which
  // nothing has come close, but for those that have yet to send their first. CloseIdle: those too.
  // The rest close after their reply.
  void StopAccepting();
  void CloseForDrain();
  void CloseIdle();
  // Connections being served, on every loop.
  std::int64_t Serving() const { return counts_.serving.load(std::memory_order_acquire); }
  // Requests a drain's close ended as they came in.
  std::int64_t Cut() const { return counts_.cut.load(std::memory_order_relaxed); }

 private:
  // One io_context's accept loop, with the connections it accepted.
  struct Loop {
    Loop(boost::asio::io_context& c, ConnectionCounts& counts, HttpObserver* observer)
        : io(c), connections(c.get_executor(), counts, observer) {}
    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor* acceptor = nullptr;  // while the loop accepts
    ThreadConnections connections;  // what it accepted, and their replies held for their line
  };
  Loop& AddLoop(boost::asio::io_context& io);

  std::string Share(boost::asio::ip::tcp::acceptor& acceptor);
  std::chrono::milliseconds NextPause();
  bool MakeRoom(Loop& loop);
  void Start(boost::asio::ip::tcp::socket socket, Loop& loop);
  void AcceptQueued(Loop& loop);

  boost::asio::io_context& io_;  // the first io_context: it accepts on the listening socket itself
  Application& app_;             // answers what the connections read
  const HttpSettings settings_;
  ConnectionCounts counts_;  // of every loop's connections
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
