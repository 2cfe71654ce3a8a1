// Bind, share the listening socket across the threads, accept with back-off, start connections.
#include "listener.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <iterator>

#include "host_port.hpp"
#include "logger.hpp"
#include "no_throw.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Keep-alive probe period for every accepted connection.
constexpr int kKeepAliveSeconds = 180;

// The completion of a connection's coroutine: an exception that ended it goes to the default
// logger, without holding up the thread on a slow standard error.
auto ReportFailure(asio::io_context& io) {
  return [&io](std::exception_ptr failure) {
    if (!failure) return;
    std::string what = "http: connection ended by an unexpected failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    DefaultLogger().PendingPrintln(what).Post(io.get_executor(), [] {});
  };
}

// Accept failures that pass with time (descriptor or memory exhaustion, a connection reset
// before it was accepted): serving goes on after a pause.
bool IsTemporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

void SetKeepAlive(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = sock.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

}  // namespace

Listener::Listener(asio::io_context& io, Application& app, HttpSettings settings)
    : io_(io), app_(app), settings_(settings), acceptor_(io) {}

Result<void> Listener::Listen(const std::string& listen_addr) {
  listen_addr_ = listen_addr;
  const std::string prefix = "listen tcp " + listen_addr + ": ";
  const std::optional<HostPort> parts = SplitHostPort(listen_addr);
  if (!parts) return Fail{prefix + "missing port in address"};
  const std::string host(parts->host), port(parts->port);
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec || results.empty()) return Fail{prefix + (ec ? ec.message() : "no address")};
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (host.empty()) endpoint = tcp::endpoint(tcp::v6(), endpoint.port());
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail{prefix + "socket: " + ec.message()};
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return Fail{prefix + "bind: " + ec.message()};
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail{prefix + "listen: " + ec.message()};
  return {};
}

std::uint16_t Listener::Port() const {
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  return ec ? 0 : bound.port();
}

// The listening socket once more, for an accept loop on another io_context: each loop waits on
// its own descriptor, and the kernel hands every new connection to one of them.
std::string Listener::Share(tcp::acceptor& acceptor) {
  const int fd = ::dup(acceptor_.native_handle());
  boost::system::error_code ec;
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.assign(acceptor_.local_endpoint().protocol(), fd, ec);
  if (ec && fd >= 0) ::close(fd);
  return ec ? "accept tcp " + listen_addr_ + ": " + ec.message() : std::string();
}

// Back off so a descriptor shortage does not turn into a busy loop: 5 ms, doubling with each
// further failure (of any accept loop) up to 1 s, reset by the next successful accept.
std::chrono::milliseconds Listener::NextPause() {
  std::int64_t pause = pause_ms_.load();
  std::int64_t next;
  do {
    next = pause == 0 ? 5 : std::min<std::int64_t>(pause * 2, 1000);
  } while (!pause_ms_.compare_exchange_weak(pause, next));
  return std::chrono::milliseconds(next);
}

Listener::Loop& Listener::AddLoop(asio::io_context& io) {
  std::lock_guard lock(loops_mu_);
  loops_.push_back(std::make_unique<Loop>(io, counts_, settings_.observer));
  return *loops_.back();
}

asio::awaitable<std::string> Listener::Serve(asio::io_context& io) {
  // The first io_context accepts on the listening socket itself, every other on a copy of it.
  tcp::acceptor shared(io);
  const bool first = &io == &io_;
  if (!first) {
    if (std::string error = Share(shared); !error.empty()) co_return error;
  }
  tcp::acceptor& acceptor = first ? acceptor_ : shared;
  Loop& loop = AddLoop(io);
  loop.acceptor = &acceptor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
    if (ec && drain_closed_) {
      loop.acceptor = nullptr;
      co_return std::string();
    }
    if (ec) {
      if (!IsTemporary(ec)) co_return "accept tcp " + listen_addr_ + ": " + ec.message();
      const std::chrono::milliseconds pause = NextPause();
      accept_errors_.Report("http: accept error: " + ec.message() + "; retrying in " +
                                std::to_string(pause.count()) + "ms",
                            io.get_executor());
      asio::steady_timer timer(io, pause);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    pause_ms_.store(0);
    if (!MakeRoom(loop)) continue;  // the socket closes: every connection has a request inside
    Start(std::move(sock), loop);
  }
}

void Listener::Start(tcp::socket sock, Loop& loop) {
  SetKeepAlive(sock);
  // A failure on one connection (an exception out of its coroutine) ends it alone, and is told.
  asio::co_spawn(loop.io, ServeConnection(std::move(sock), app_, settings_, loop.connections),
                 ReportFailure(loop.io));
}

// At the cap, a newcomer takes the descriptor of a connection that holds nothing: one of this
// loop's, or else one of another loop's (which closes on its own thread a moment later). The cap
// stops short of the descriptor limit, so the process keeps descriptors for its log, its cache
// connections and the admin listener, and the overshoot while others make room stays within that
// reserve. False when there is no room to be made.
bool Listener::MakeRoom(Loop& loop) {
  constexpr std::int64_t kOvershoot = 16;
  if (settings_.max_open <= 0) return true;
  const std::int64_t open = counts_.open.load(std::memory_order_acquire);
  if (open < settings_.max_open || loop.connections.list.EvictOne()) return true;
  std::lock_guard lock(loops_mu_);
  for (const auto& other : loops_) {
    if (other.get() == &loop) continue;
    asio::post(other->io, [&l = *other] { l.connections.list.EvictOne(); });
  }
  return open < settings_.max_open + kOvershoot;
}

// A drop-all filter for new handshakes: a TCP segment with SYN and without ACK is dropped before
// the listening socket sees it; everything else (a handshake's last step, data) passes. The filter
// reads the TCP header, where a listening socket's filter starts.
void Listener::StopAccepting() {
  sock_filter code[] = {
      // copied by the kernel
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),            // the TCP flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 2, 0),  // ACK: pass
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),  // SYN: drop
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// Accepts what the kernel has queued for `loop`, without waiting: closing the listener would reset
// those connections although their clients have connected.
void Listener::AcceptQueued(Loop& loop) {
  if (loop.acceptor == nullptr) return;
  boost::system::error_code ec;
  loop.acceptor->non_blocking(true, ec);
  for (;;) {
    tcp::socket sock(loop.io);
    loop.acceptor->accept(sock, ec);
    if (ec) break;
    Start(std::move(sock), loop);
  }
}

// Each loop's acceptor and connections belong to its thread, so the closing runs there.
void Listener::CloseForDrain() {
  drain_closed_ = true;
  std::lock_guard lock(loops_mu_);
  for (const auto& loop : loops_) {
    asio::post(loop->io, [this, &l = *loop] {
      AcceptQueued(l);
      boost::system::error_code ignored;
      if (l.acceptor) l.acceptor->close(ignored);
      l.connections.list.CloseIdle(true);
    });
  }
}

void Listener::CloseIdle() {
  std::lock_guard lock(loops_mu_);
  for (const auto& loop : loops_) {
    asio::post(loop->io, [&l = *loop] { l.connections.list.CloseIdle(false); });
  }
}
