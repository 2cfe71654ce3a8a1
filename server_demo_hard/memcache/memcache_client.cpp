// The cache client: connections, idle set, time limits and one exchange per operation.
#include "memcache_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <exception>

#include "deadline.hpp"
#include "host_port.hpp"
#include "no_throw.hpp"

namespace memcache {

namespace net = boost::asio;
using net::awaitable;
using net::ip::tcp;

// One open stream to the server. It belongs to one operation at a time, so it needs no lock.
class Connection {
 public:
  Connection(net::any_io_executor ex, std::string server_text)
      : socket(std::move(ex)), address(std::move(server_text)) {}

  net::generic::stream_protocol::socket socket;
  std::string address;  // the idle stack it returns to
  std::array<char, kBufferSize> in{};
  std::size_t in_begin = 0;  // unread bytes are in[in_begin, in_end)
  std::size_t in_end = 0;
  std::string out;  // the request of the current exchange
  std::chrono::steady_clock::time_point deadline;
};

namespace {

// ---- Resolution -------------------------------------------------------------------------------

struct Service {
  std::string name;
  bool numeric = true;
};

// The port is a decimal number (empty meaning 0) or a service name for the system to look up.
std::optional<Service> PortService(const std::string& port) {
  if (port.empty()) return Service{"0", true};
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Service{port, false};
  }
  std::uint32_t number = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || number > 65535) return std::nullopt;
  return Service{std::to_string(number), true};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

std::optional<ServerAddress> UnixServer(const std::string& path) {
  try {
    net::local::stream_protocol::endpoint endpoint(path);
    return ServerAddress{net::generic::stream_protocol::endpoint(endpoint), path, false};
  } catch (const std::exception&) {  // a path too long for a socket address
    return std::nullopt;
  }
}

// Of the resolved addresses the first IPv4 one, else the first of any kind.
std::optional<tcp::endpoint> PickEndpoint(const tcp::resolver::results_type& results) {
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  if (results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

std::optional<tcp::endpoint> ResolveTcp(const HostPort& parts, const Service& service) {
  auto flags = service.numeric ? tcp::resolver::numeric_service : tcp::resolver::flags();
  boost::system::error_code ec;
  std::string host(parts.host);
  if (parts.bracketed) {
    net::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
    flags |= tcp::resolver::numeric_host;
  } else if (host.empty()) {
    host = "127.0.0.1";  // no host names the local machine
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return std::nullopt;  // an IPv6 literal must be bracketed
  }
  net::io_context context;
  tcp::resolver resolver(context);
  const auto results = resolver.resolve(host, service.name, flags, ec);
  if (ec) return std::nullopt;
  return PickEndpoint(results);
}

// ---- Exchange steps ---------------------------------------------------------------------------

Status IoFailure(std::string_view what, const boost::system::error_code& ec) {
  return Failure(std::string(what) + ": " + ec.message());
}

// Moves the unread bytes to the front of the read buffer and reads more after them.
awaitable<Status> Fill(Connection& c) {
  if (c.in_begin > 0) {
    std::memmove(c.in.data(), c.in.data() + c.in_begin, c.in_end - c.in_begin);
    c.in_end -= c.in_begin;
    c.in_begin = 0;
  }
  auto free_space = net::buffer(c.in.data() + c.in_end, c.in.size() - c.in_end);
  auto [ec, n] = co_await c.socket.async_read_some(free_space, kNoThrow);
  if (ec) co_return IoFailure("read", ec);
  c.in_end += n;
  co_return Success();
}

// Reads one line, LF included. A line that cannot fit the read buffer is a read error.
awaitable<Status> ReadLine(Connection& c, std::string& line) {
  for (;;) {
    const char* begin = c.in.data() + c.in_begin;
    const char* end = c.in.data() + c.in_end;
    const char* lf = std::find(begin, end, '\n');
    if (lf != end) {
      line.assign(begin, lf + 1);
      c.in_begin += static_cast<std::size_t>(lf + 1 - begin);
      co_return Success();
    }
    if (c.in_end - c.in_begin == c.in.size()) {
      co_return Failure("read: reply line longer than the read buffer");
    }
    Status status = co_await Fill(c);
    if (!status.ok) co_return status;
  }
}

// Reads exactly `count` bytes into `block`, growing it only as data arrives so that an absurd
// announced size costs no memory up front.
awaitable<Status> ReadBlock(Connection& c, std::uint64_t count, std::string& block) {
  block.clear();
  block.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64 * 1024)));
  while (block.size() < count) {
    if (c.in_begin == c.in_end) {
      c.in_begin = c.in_end = 0;
      Status status = co_await Fill(c);
      if (!status.ok) co_return status;
    }
    const auto take = std::min<std::uint64_t>(c.in_end - c.in_begin, count - block.size());
    block.append(c.in.data() + c.in_begin, static_cast<std::size_t>(take));
    c.in_begin += static_cast<std::size_t>(take);
  }
  co_return Success();
}

awaitable<Status> WriteRequest(Connection& c) {
  auto [ec, n] = co_await net::async_write(c.socket, net::buffer(c.out), kNoThrow);
  if (ec) co_return IoFailure("write", ec);
  co_return Success();
}

awaitable<Status> StoreExchange(Connection& c, std::string verb) {
  Status status = co_await WriteRequest(c);
  if (!status.ok) co_return status;
  std::string line;
  status = co_await ReadLine(c, line);
  if (!status.ok) co_return status;
  co_return StoreReplyStatus(verb, line);
}

// Reads the data block announced by `header` into `result`.
awaitable<Status> ReadItem(Connection& c, const ValueLine& header, LookupResult& result) {
  if (header.size < 0) co_return Failure(kErrCorruptGet);
  const auto size = static_cast<std::uint64_t>(header.size);
  Status status = co_await ReadBlock(c, size + 2, result.value);
  if (!status.ok) co_return status;
  if (!result.value.ends_with("\r\n")) co_return Failure(kErrCorruptGet);
  result.value.resize(static_cast<std::size_t>(size));
  result.flags = header.flags;
  result.cas = header.cas;
  co_return Success();
}

awaitable<Status> GetsExchange(Connection& c, LookupResult& result) {
  Status status = co_await WriteRequest(c);
  if (!status.ok) co_return status;
  bool found = false;
  std::string line;
  for (;;) {
    status = co_await ReadLine(c, line);
    if (!status.ok) co_return status;
    if (line == "END\r\n") break;
    const std::optional<ValueLine> header = ParseValueLine(line);
    if (!header) co_return Failure(UnexpectedGetLine(line));
    status = co_await ReadItem(c, *header, result);  // a later item replaces an earlier one
    if (!status.ok) co_return status;
    found = true;
  }
  co_return found ? Success() : Failure(kErrCacheMiss);
}

// What an exception that ended an exchange says, as the exchange's outcome.
Status Thrown(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Failure(std::string("memcache: ") + e.what());
  } catch (...) {
  }
  return Failure("memcache: unknown failure");
}

// Runs one exchange against the connection's deadline. The race ends only when both sides have
// finished, so nothing is pending on the socket afterwards. The timer belongs to the calling
// coroutine's executor, so the deadline fires on the thread that waits for the reply.
awaitable<Status> WithDeadline(Connection& c, awaitable<Status> exchange) {
  net::steady_timer timer(co_await net::this_coro::executor, c.deadline);
  auto [first, thrown, status] = co_await Within(
      timer, net::co_spawn(timer.get_executor(), std::move(exchange), net::deferred));
  if (first == First::Timer) co_return Failure(kErrTimeout);
  if (thrown) co_return Thrown(thrown);
  co_return status;
}

void Close(Connection& c) {
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

// A socket's readiness and a timer's expiry are noticed only by a thread running the execution
// context they were made on; executors of one context (strands, say) share that watcher.
bool SameContext(const net::any_io_executor& a, const net::any_io_executor& b) {
  return &net::query(a, net::execution::context) == &net::query(b, net::execution::context);
}

// Moves an idle connection's descriptor, with the bytes read but not yet used, onto `ex`. Null
// when the move fails; the descriptor is closed then.
std::unique_ptr<Connection> Rehome(std::unique_ptr<Connection> old, const net::any_io_executor& ex,
                                   const net::generic::stream_protocol& protocol) {
  boost::system::error_code ec;
  const auto descriptor = old->socket.release(ec);
  if (ec) {
    Close(*old);
    return nullptr;
  }
  auto moved = std::make_unique<Connection>(ex, old->address);
  moved->socket.assign(protocol, descriptor, ec);
  if (ec) {
    ::close(descriptor);  // no socket owns it any more
    return nullptr;
  }
  const std::size_t unread = old->in_end - old->in_begin;
  std::memcpy(moved->in.data(), old->in.data() + old->in_begin, unread);
  moved->in_end = unread;
  return moved;
}

}  // namespace

std::optional<ServerAddress> ResolveServer(const std::string& address_text) {
  if (address_text.find('/') != std::string::npos) return UnixServer(address_text);
  const std::optional<HostPort> parts = SplitHostPort(address_text);
  if (!parts) return std::nullopt;
  const std::optional<Service> service = PortService(std::string(parts->port));
  if (!service) return std::nullopt;
  const std::optional<tcp::endpoint> endpoint = ResolveTcp(*parts, *service);
  if (!endpoint) return std::nullopt;
  return ServerAddress{net::generic::stream_protocol::endpoint(*endpoint), EndpointText(*endpoint),
                       true};
}

std::optional<std::uint16_t> ServerPort(const std::string& port) {
  const std::optional<Service> service = PortService(port);
  if (!service) return std::nullopt;
  // Only the service is looked up: the loopback address keeps the host out of the answer.
  auto flags = tcp::resolver::numeric_host;
  if (service->numeric) flags |= tcp::resolver::numeric_service;
  net::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  const auto results = resolver.resolve("127.0.0.1", service->name, flags, ec);
  if (ec || results.empty() || results.begin()->endpoint().port() == 0) return std::nullopt;
  return results.begin()->endpoint().port();
}

Client::Client(std::string address_text) : server_(ResolveServer(address_text)) {}

Client::~Client() = default;

std::size_t Client::IdleCount() const {
  std::lock_guard lock(idle_mutex_);
  std::size_t count = 0;
  for (const auto& [address, stack] : idle_) count += stack.size();
  return count;
}

awaitable<Status> Client::Set(std::string key, std::string value) {
  co_return co_await Store("set", std::move(key), std::move(value));
}

awaitable<Status> Client::Add(std::string key, std::string value) {
  co_return co_await Store("add", std::move(key), std::move(value));
}

awaitable<Status> Client::Store(std::string verb, std::string key, std::string value) {
  if (!server_) co_return Failure(kErrNoServers);
  std::unique_ptr<Connection> conn;
  Status status = co_await Take(conn);
  if (!status.ok) co_return status;
  // The key is checked only now, so an illegal key still takes (and returns) a connection.
  if (!LegalKey(key)) {
    status = Failure(kErrMalformedKey);
  } else {
    BuildStoreCommand(conn->out, verb, key, value);
    status = co_await WithDeadline(*conn, StoreExchange(*conn, verb));
  }
  GiveBack(std::move(conn), status);
  co_return status;
}

awaitable<LookupResult> Client::Gets(std::string key) {
  LookupResult result;
  if (!LegalKey(key)) {
    result.status = Failure(kErrMalformedKey);
    co_return result;
  }
  if (!server_) {
    result.status = Failure(kErrNoServers);
    co_return result;
  }
  std::unique_ptr<Connection> conn;
  result.status = co_await Take(conn);
  if (!result.status.ok) co_return result;
  BuildGetsCommand(conn->out, key);
  result.status = co_await WithDeadline(*conn, GetsExchange(*conn, result));
  if (!result.status.ok) result.value.clear();
  GiveBack(std::move(conn), result.status);
  co_return result;
}

awaitable<Status> Client::Take(std::unique_ptr<Connection>& conn) {
  // Every connection used here belongs to the caller's executor, so its I/O completes on the
  // thread that waits for it and no other thread's work can hold up the exchange.
  const net::any_io_executor ex = co_await net::this_coro::executor;
  conn = PopIdle();
  if (conn && !SameContext(conn->socket.get_executor(), ex)) {
    // A failed move is a local hiccup, not the server's answer: the caller gets what an empty idle
    // set would have given it, a fresh connection, and no exchange is repeated.
    conn = Rehome(std::move(conn), ex, server_->endpoint.protocol());
  }
  if (!conn) {
    conn = std::make_unique<Connection>(ex, server_->text);
    Status status = co_await Open(*conn);
    if (!status.ok) {
      conn.reset();
      co_return status;
    }
  }
  conn->deadline = std::chrono::steady_clock::now() + kTimeLimit;
  co_return Success();
}

awaitable<Status> Client::Open(Connection& conn) {
  net::steady_timer timer(conn.socket.get_executor(), kTimeLimit);
  auto [first, ec] =
      co_await Within(timer, conn.socket.async_connect(server_->endpoint, net::deferred));
  if (first == First::Timer) co_return Failure("memcache: connect timeout to " + server_->text);
  if (ec) co_return IoFailure("connect " + server_->text, ec);
  if (server_->tcp) {
    boost::system::error_code ignored;  // only a latency aid; the connection works without it
    conn.socket.set_option(tcp::no_delay(true), ignored);
  }
  co_return Success();
}

std::unique_ptr<Connection> Client::PopIdle() {
  std::lock_guard lock(idle_mutex_);
  auto found = idle_.find(server_->text);
  if (found == idle_.end() || found->second.empty()) return nullptr;
  std::unique_ptr<Connection> conn = std::move(found->second.back());
  found->second.pop_back();
  return conn;
}

void Client::GiveBack(std::unique_ptr<Connection> conn, const Status& outcome) {
  if (!KeepsConnection(outcome)) {
    Close(*conn);
    return;
  }
  std::lock_guard lock(idle_mutex_);
  auto& stack = idle_[conn->address];
  if (stack.size() >= kMaxIdleConnections) {
    Close(*conn);
    return;
  }
  stack.push_back(std::move(conn));
}

}  // namespace memcache
