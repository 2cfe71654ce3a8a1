// The service as one object: everything start-up makes, from the serving io_contexts to the admin
// listener, owned in one place, served by Run and taken apart in an order that leaves no coroutine
// referring to anything gone. The binary makes one and never takes it apart (the process ends under
// it); a test makes one on 127.0.0.1:0 with short timings, talks to it over loopback and stops it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission.hpp"
#include "byte_budget.hpp"
#include "config.hpp"
#include "drain.hpp"
#include "drain_state.hpp"
#include "logger.hpp"
#include "memcache_client.hpp"
#include "message_timings.hpp"
#include "result.hpp"

class Admin;
class Listener;
class Metrics;
class Mux;
class limitHandler;
struct ServiceContext;

// Every wait the service takes, in one place: a message's and the drain's.
struct ServiceTimings {
  MessageTimings message{};  // the admission wait, the pause before a 503 and the delays
  DrainSettings drain{};     // the drain's timeout and notice

  // The build-time waits, and the drain the configuration sets (Drain_timeout, Drain_notice).
  static ServiceTimings For(const DefaultConfig& d);
};

// How a service is made beyond its configuration.
struct ServiceOptions {
  ServiceTimings timings;  // the binary's: ServiceTimings::For(config.Default)
  // The process's signals: SIGUSR1 reopens the log file and, with a drain timeout, SIGTERM drains.
  // The binary's service catches them; a test's leaves them alone and drains when told to.
  bool catch_signals = false;
};

class Service {
 public:
  // Makes what serving needs before anything is written or opened: the io_contexts (one per core,
  // at least two, and the admin listener's), the logger over standard output and `logfd` (the open
  // log file, which the service closes when it goes) and the cache client.
  Service(Config config, int logfd, ServiceOptions options);
  // Stops serving if it still does, joins the service's threads and takes the rest apart, the
  // io_contexts' waiting coroutines before anything they refer to. Run must have returned.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The io_context Run serves on with the calling thread: a line told from outside the service
  // (the log's first drop) completes there.
  boost::asio::io_context& Context();

  // Start-up from the cache probe on, in its order: the probe (a failure printed and logged), the
  // launch line, the metrics when Admin_addr is set, the handler, the listener (SIGUSR1 caught just
  // before it opens), the admin listener, SIGTERM's drain. An address that cannot be listened on is
  // logged and returned, and the service must not Run then. Called once.
  Result<void> Start();

  // The ports listened on once Start has succeeded: the system's choice for a port 0. The admin
  // port is 0 without an admin listener.
  std::uint16_t Port() const { return port_; }
  std::uint16_t AdminPort() const { return admin_port_; }

  // Serves on the calling thread, on a thread of the service's own for each further io_context and
  // the admin listener on one more, until an accept loop fails (its line is logged; 0), a drain
  // ends (0 when every request finished, 1 when some were cut) or Stop is called (0). Returns the
  // process's exit status. Called once, after Start has succeeded.
  int Run();

  // Starts the drain, as SIGTERM does with a drain timeout; a drain already under way goes on.
  // Any thread.
  void Drain();
  // Makes Run return without a line; every serving thread stops. Any thread.
  void Stop();

 private:
  // An io_context whose queued work (the coroutine frames waiting on it among it) can be destroyed
  // ahead of the io_context itself: the frames go before what they refer to, the io_context after
  // the sockets and timers made on it.
  class Loop : public boost::asio::io_context {
   public:
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
  };

  // How serving ended, decided by the first end: a drain's exit status, or the line an accept loop
  // ended with (none for Stop).
  struct Ending {
    std::optional<int> drained{};
    std::optional<std::string> line{};
  };

  Result<void> OpenAdmin(bool caching);
  void Serve(Loop& loop);
  void StartAdmin();
  boost::asio::awaitable<void> DrainOnSigterm();
  boost::asio::awaitable<void> DrainToEnd();
  void End(Ending ending);

  const Config config_;  // read at start-up; the handler reads it for every request
  const int logfd_;
  const ServiceOptions options_;
  std::vector<std::unique_ptr<Loop>> serving_;  // the first is run by Run's caller
  // The admin listener's own: a flood of scrapes, each reading /proc and serializing every metric,
  // takes no turn from the connections of a serving thread.
  Loop admin_io_{1};
  Logger mylog_;               // "[Server] " lines on standard output and in the log file
  InFlightCounter req_count_;  // message requests inside
  memcache::Client mc_;
  ByteBudget budget_;  // the request bytes held for all connections together
  DrainState drain_;
  // Made by Start, in its order; the metrics only with an admin listener.
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<ServiceContext> ctx_;
  std::unique_ptr<limitHandler> handler_;
  std::unique_ptr<Mux> mux_;
  std::unique_ptr<Listener> http_;
  std::unique_ptr<Admin> admin_;
  std::unique_ptr<Listener> admin_listener_;
  std::unique_ptr<boost::asio::signal_set> sigterm_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = 0;
  bool drain_started_ = false;  // on the first serving io_context's thread only
  std::mutex end_mu_;           // guards ending_
  std::optional<Ending> ending_;
  std::vector<std::thread> threads_;  // every serving thread but Run's, and the admin listener's
};
