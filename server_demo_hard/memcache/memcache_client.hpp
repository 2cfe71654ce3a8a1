// The cache client: one memcached server, resolved once at creation, reached over pooled
// connections with a 100 ms limit on connecting and on each exchange. Safe to share between
// many coroutines on a multi-threaded io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memcache_protocol.hpp"

namespace memcache {

// Connect limit, and the deadline of each exchange counted from the moment a connection is taken.
inline constexpr std::chrono::milliseconds kTimeLimit{100};
// Idle connections kept per server address; more are closed when given back.
inline constexpr std::size_t kMaxIdleConnections = 2;

struct LookupResult {
  Status status;
  std::string value;
  std::uint32_t flags = 0;
  std::uint64_t cas = 0;
};

// Where connections go: a TCP endpoint named by its IP and port, or a Unix socket path.
struct ServerAddress {
  boost::asio::generic::stream_protocol::endpoint endpoint;
  std::string text;  // "127.0.0.1:11211", "[::1]:11211" or the socket path; names the idle stack
  bool tcp = true;
};

// Resolves "host:port", or takes a text holding "/" as a Unix socket path; nullopt when the text
// does not resolve. Blocks on name look-up, so it belongs to start-up.
std::optional<ServerAddress> ResolveServer(const std::string& address_text);

// The TCP port the client connects to for a port text, read as ResolveServer reads it (decimal
// digits, or a service name the system knows for TCP); nothing when the text names no port it
// could connect to (empty, 0, above 65535, an unknown name). For a configuration check: it blocks
// on the service look-up.
std::optional<std::uint16_t> ServerPort(const std::string& port);

class Connection;

// Operations may run from any thread at once. An operation's socket and deadline timer belong to
// the calling coroutine's executor: a new connection is opened there, and an idle one opened on
// another execution context is moved onto it first, so no other thread's work delays the exchange.
// The socket races the timer, so that executor must run one handler at a time (a strand, or an
// io_context run by one thread).
class Client {
 public:
  // Resolves the address once, now; an address that does not resolve leaves a client with no
  // server, whose every operation fails without connecting.
  explicit Client(std::string address_text);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<Status> Set(std::string key, std::string value);
  boost::asio::awaitable<Status> Add(std::string key, std::string value);
  boost::asio::awaitable<LookupResult> Gets(std::string key);

  std::size_t IdleCount() const;  // idle connections held, over all server addresses

 private:
  boost::asio::awaitable<Status> Store(std::string verb, std::string key, std::string value);
  boost::asio::awaitable<Status> Take(std::unique_ptr<Connection>& conn);
  boost::asio::awaitable<Status> Open(Connection& conn);
  std::unique_ptr<Connection> PopIdle();
  void GiveBack(std::unique_ptr<Connection> conn, const Status& outcome);

  std::optional<ServerAddress> server_;  // written once, at construction
  mutable std::mutex idle_mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;  // LIFO per address
};

}  // namespace memcache
