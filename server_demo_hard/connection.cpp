// One client connection as one loop: read, route, answer, write, then keep-alive or close.
#include "connection.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <chrono>
#include <string>

#include "no_throw.hpp"
#include "request_reader.hpp"
#include "response.hpp"
#include "router.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// After a reply that closes the connection, what the client may still be sending is read and
// dropped for this long (or up to kLingerBytes) before the socket closes. Closing with unread
// data makes the kernel reset the connection, and the client could lose the reply (a 413 sent
// while the client is still uploading, say).
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

// A read raced against the linger deadline as one operation: no coroutine of its own, so closing
// stays cheap when many connections close at once.
asio::awaitable<void> LingerClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  std::array<char, 1024> scratch;
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [order, read_ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_read_some(asio::buffer(scratch), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] != 0 || read_ec) co_return;  // the deadline, the client's end, or an error
    total += n;
  }
}

// Whether the client may still be sending when the connection ends. A client that asked to close
// sends nothing after its request, so when the service did not cut the request short (reply.close)
// and nothing more has come in, the socket closes at once: no shutdown and no wait for the client's
// end, three system calls and a wake-up fewer per connection.
bool MaySendMore(tcp::socket& socket, const RequestReader& request, const Reply& reply) {
  if (reply.close || request.HasBufferedInput()) return true;
  boost::system::error_code ec;
  const std::size_t unread = socket.available(ec);
  return ec || unread != 0;
}

// Writes `out` whole, giving up when a write makes no progress for `limit` (zero: no limit).
asio::awaitable<boost::system::error_code> WriteAll(tcp::socket& socket,
                                                    const std::array<asio::const_buffer, 2>& out,
                                                    std::chrono::steady_clock::duration limit) {
  if (limit == std::chrono::steady_clock::duration::zero()) {
    auto [ec, written] = co_await asio::async_write(socket, out, kNoThrow);
    co_return ec;
  }
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
  asio::steady_timer timer(socket.get_executor());
  while (asio::buffer_size(rest) != 0) {
    timer.expires_after(limit);
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_write_some(rest, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && n == 0) co_return make_error_code(boost::system::errc::timed_out);
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return boost::system::error_code{};
}

// Writes the reply, head and body in one gather write (a reply to HEAD loses its body here), and
// tells the observer how long the request took since `head_read`, before any linger. False when
// the connection ends here: the client or the service asked for it, or a drain is on.
asio::awaitable<bool> Write(tcp::socket& socket, const RequestReader& request, Reply& reply,
                            const HttpSettings& settings,
                            std::chrono::steady_clock::time_point head_read) {
  const bool keep = request.keep_alive() && !reply.close &&
                    !(settings.drain != nullptr && settings.drain->Draining());
  const std::string head = FormatResponseHead(ResponseHead{
      .status = reply.status,
      .version = request.version(),
      .date = HttpDate(),
      .plain_text = reply.error || !reply.body.empty(),
      .content_type = reply.content_type,
      .nosniff = reply.error,
      .location = reply.location,
      .content_length = reply.body.size(),
      .keep_alive = keep,
  });
  if (request.head_only()) reply.body.clear();  // a reply to HEAD is its head alone
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(reply.body)};
  const boost::system::error_code written = co_await WriteAll(socket, out, settings.write_limit);
  if (settings.observer) {
    settings.observer->Written(reply, std::chrono::steady_clock::now() - head_read);
  }
  if (written) co_return false;
  if (!keep && MaySendMore(socket, request, reply)) co_await LingerClose(socket);
  co_return keep;
}

// What the router settles by itself, alike for every application: a redirect, no route, the "*"
// target, a bad target.
Reply RouterReply(const RouteDecision& route) {
  switch (route.kind) {
    case RouteKind::Redirect:
      return stock::Redirect(route.location);
    case RouteKind::OptionsStar:
      return stock::OptionsStar();
    case RouteKind::BadStar:
      return stock::BadStar();
    case RouteKind::BadTarget:
      return stock::Refused(Refusal::BadTarget);
    case RouteKind::NotFound:
    case RouteKind::Health:
    case RouteKind::Root:
      break;
  }
  return stock::NotFound();
}

// How long a reply waits for what must happen before it (its log line) before the connection starts
// watching its client: a line that flows takes microseconds, and watching costs a wake-up more.
constexpr auto kQuickBefore = std::chrono::milliseconds(200);

// What the client did while its reply waits, read without taking anything from the socket.
enum class ClientState { Waiting, Sending, Gone };

ClientState PeekClient(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ClientState::Sending;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ClientState::Waiting;
  }
  return ClientState::Gone;  // its end of the stream, or an error such as a reset
}

// Waits until `before` has happened. When it takes long (standard output has stalled, say), the
// socket is watched meanwhile: a client that closes its end has given up on the reply, so the
// socket closes at once and its descriptor is free for others; the wait itself goes on, since what
// the request started (its log line) still has to finish in order. A client that sends more is
// still there, and is no longer watched.
asio::awaitable<void> AwaitBefore(tcp::socket& socket, BeforeReply& before) {
  // `signal` is cancelled when `before` has happened, which ends any wait on it; `done` says so
  // for good. The callback runs on this connection's executor and refers to this frame, which is
  // left only once it has run.
  asio::steady_timer signal(socket.get_executor(), kQuickBefore);
  bool done = false;
  before.Start(socket.get_executor(), [&done, &signal] {
    done = true;
    signal.cancel();
  });
  co_await signal.async_wait(kNoThrow);
  signal.expires_at(asio::steady_timer::time_point::max());
  bool watching = true;
  while (!done) {
    if (!watching) {
      co_await signal.async_wait(kNoThrow);
      continue;
    }
    auto [order, signal_ec, socket_ec] =
        co_await asio::experimental::make_parallel_group(
            signal.async_wait(asio::deferred),
            socket.async_wait(tcp::socket::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (done || order[0] != 1) continue;
    const ClientState client = socket_ec ? ClientState::Gone : PeekClient(socket);
    if (client == ClientState::Gone) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    watching = client == ClientState::Waiting;
  }
}

// Counts the connection as open, and tells the observer, if any, for as long as this lives.
class Watched {
 public:
  explicit Watched(const HttpSettings& settings) : settings_(settings) {
    if (settings_.open) settings_.open->fetch_add(1, std::memory_order_relaxed);
    if (settings_.observer) settings_.observer->ConnectionOpened();
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (settings_.observer) settings_.observer->ConnectionClosed();
    if (settings_.open) settings_.open->fetch_sub(1, std::memory_order_release);
  }

 private:
  const HttpSettings& settings_;
};

// A drain has closed the listener and this connection has nothing of a next request: it closes
// instead of waiting for one.
bool ClosingWhileIdle(tcp::socket& socket, const RequestReader& request,
                      const HttpSettings& settings) {
  if (settings.drain == nullptr || !settings.drain->Closing() || request.HasBufferedInput()) {
    return false;
  }
  boost::system::error_code ec;
  return socket.available(ec) == 0;
}

}  // namespace

bool AnyLimit(const ReadLimits& limits) {
  constexpr auto kNone = std::chrono::steady_clock::duration::zero();
  return limits.header != kNone || limits.idle != kNone || limits.body != kNone;
}

ConnectionList::ConnectionList() : ring_{&ring_, &ring_, nullptr} {}

// Closing only cancels a read: every member stays linked until its frame goes.
void ConnectionList::CloseIdle() {
  for (Link* at = ring_.next; at != &ring_; at = at->next) at->reader->CloseIfIdle();
}

ConnectionList::Member::Member(ConnectionList& list, RequestReader& reader)
    : link_{list.ring_.prev, &list.ring_, &reader} {
  link_.prev->next = &link_;
  list.ring_.prev = &link_;
}

ConnectionList::Member::~Member() {
  link_.prev->next = link_.next;
  link_.next->prev = link_.prev;
}

// Every coroutine frame on the road of a message stays allocated while the message waits for its
// slot, so the road is kept short: the application's handler of "/" is awaited from here directly.
asio::awaitable<void> ServeConnection(tcp::socket socket, Application& app,
                                      const HttpSettings& settings, ConnectionList& list) {
  const Watched watched(settings);
  RequestReader request(socket, settings.budget,
                        AnyLimit(settings.limits) ? &settings.limits : nullptr);
  const ConnectionList::Member member(list, request);
  for (;;) {
    if (ClosingWhileIdle(socket, request, settings)) co_return;
    const RequestReader::Head head = co_await request.ReadHead();
    if (head.kind == RequestReader::Head::Kind::Closed) co_return;
    const auto head_read = settings.observer ? std::chrono::steady_clock::now()
                                             : std::chrono::steady_clock::time_point{};
    // Kept as plain statements: g++ 12 miscompiles co_await inside a conditional expression.
    Reply reply;
    if (head.kind == RequestReader::Head::Kind::Refused) {
      reply = stock::Refused(head.refusal);
    } else if (RouteDecision route = Route(request.method(), request.target());
               route.kind == RouteKind::Health) {
      reply = app.Answer(route);
    } else if (route.kind != RouteKind::Root) {
      reply = RouterReply(route);
    } else if (Body body = co_await request.ReadBody(settings.max_body_size);
               body.status == Body::Status::OverBudget || body.status == Body::Status::TimedOut) {
      reply = stock::Refused(body.status == Body::Status::OverBudget ? Refusal::OverBudget
                                                                     : Refusal::TimedOut);
    } else {
      co_await app.ServeHTTP(route, std::move(body), reply);
    }
    if (reply.before) co_await AwaitBefore(socket, *reply.before);
    if (!reply.close) {
      const bool drained = co_await request.DiscardBody();
      reply.close = !drained;
    }
    request.Finish();
    if (settings.observer) settings.observer->Replied(reply);
    const bool keep = co_await Write(socket, request, reply, settings, head_read);
    if (!keep) co_return;
  }
}
