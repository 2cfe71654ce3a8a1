// One client connection as one loop: read, route, answer, write, then keep-alive or close.
#include "connection.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "deadline.hpp"
#include "linger.hpp"
#include "no_throw.hpp"
#include "request_reader.hpp"
#include "response.hpp"
#include "router.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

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
    auto [first, ec, n] = co_await Within(timer, socket.async_write_some(rest, asio::deferred));
    if (first == First::Timer && n == 0) co_return make_error_code(boost::system::errc::timed_out);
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
  const bool keep = request.keep_alive() && !reply.close && !request.Cut() &&
                    !(settings.drain != nullptr && settings.drain->Draining());
  const std::string head = FormatResponseHead(ResponseHead{
      .status = reply.status,
      .version = request.version(),
      .date = HttpDate(),
      .plain_text = reply.error || !reply.body.empty(),
      .content_type = reply.content_type,
      .nosniff = reply.error,
      .location = reply.location,
      .allow = reply.allow,
      .content_length = reply.body.size(),
      .keep_alive = keep,
      .keep_alive_timeout =
          std::chrono::duration_cast<std::chrono::seconds>(settings.limits.idle).count(),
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

// A wait that the connection's own callbacks end, on its own thread. A timer would do, but would
// take the reactor's lock, and perhaps rearm its timer descriptor, on every logged reply.
class Wakeup {
 public:
  auto Wait() {
    return asio::async_initiate<const asio::deferred_t, void()>(
        [this](auto handler) { handler_.emplace(std::move(handler)); }, asio::deferred);
  }
  // Resumes the waiting coroutine, here and now; nothing when none waits.
  void Fire() {
    if (!handler_) return;
    asio::any_completion_handler<void()> handler(std::move(*handler_));
    handler_.reset();
    std::move(handler)();
  }

 private:
  // Never assigned to: this Boost's move assignment of a completion handler wraps the handler in
  // itself without end.
  std::optional<asio::any_completion_handler<void()>> handler_;
};

// A reply's wait in its thread's list: woken when the list finds it slow.
class SlowWatch final : public ConnectionList::Waiter {
 public:
  explicit SlowWatch(Wakeup& wakeup) : wakeup_(wakeup) {}
  void Slow() override { wakeup_.Fire(); }

 private:
  Wakeup& wakeup_;
};

// Watches the client until `done`: a client that closes its end has given up on the reply, so the
// socket closes at once and its descriptor is free for others; the wait itself goes on, since what
// the request started (its log line) still has to finish in order. A client that sends more is
// still there, and is no longer watched. `signal` is cancelled when `done` becomes true.
asio::awaitable<void> WatchClient(tcp::socket& socket, asio::steady_timer& signal, const bool& done,
                                  ConnectionList& list) {
  bool watching = true;
  while (!done) {
    if (!watching) {
      co_await signal.async_wait(kNoThrow);
      continue;
    }
    auto [first, socket_ec] =
        co_await Within(signal, socket.async_wait(tcp::socket::wait_read, asio::deferred));
    if (done || first != First::Operation) continue;
    const ClientState client = socket_ec ? ClientState::Gone : PeekClient(socket);
    if (client == ClientState::Gone) {
      boost::system::error_code ignored;
      socket.close(ignored);
      list.SocketClosed();
    }
    watching = client == ClientState::Waiting;
  }
}

// Waits until `before` has happened. A line that flows takes microseconds; one that takes long
// (standard output has stalled, say) is found by the thread's list, and the client is watched
// from then on. The callback runs on this connection's executor and refers to this frame, which
// is left only once it has run.
asio::awaitable<void> AwaitBefore(tcp::socket& socket, BeforeReply& before, ConnectionList& list) {
  Wakeup wakeup;
  std::optional<asio::steady_timer> signal;  // made only for a slow wait
  bool done = false;
  before.Start(socket.get_executor(), [&] {
    done = true;
    if (signal) {
      signal->cancel();
    } else {
      wakeup.Fire();
    }
  });
  SlowWatch watch(wakeup);
  list.Enter(watch);
  co_await wakeup.Wait();
  list.Leave(watch);
  if (done) co_return;
  signal.emplace(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await WatchClient(socket, *signal, done, list);
}

}  // namespace

bool AnyLimit(const ReadLimits& limits) {
  constexpr auto kNone = std::chrono::steady_clock::duration::zero();
  return limits.header != kNone || limits.idle != kNone || limits.body != kNone;
}

// How long a reply waits for what must happen before it (its log line) before its client is
// watched: a line that flows takes microseconds, and watching costs a wake-up more.
constexpr auto kQuickBefore = std::chrono::milliseconds(200);

ConnectionList::ConnectionList(asio::any_io_executor executor, ConnectionCounts& counts,
                               HttpObserver* observer)
    : executor_(executor),
      counts_(counts),
      observer_(observer),
      ring_{&ring_, &ring_, nullptr, {}},
      sweep_(std::move(executor)) {
  waiting_.prev_ = waiting_.next_ = &waiting_;
}

void ConnectionList::Enter(Waiter& waiter) {
  waiter.since_ = std::chrono::steady_clock::now();
  waiter.prev_ = waiting_.prev_;
  waiter.next_ = &waiting_;
  waiting_.prev_->next_ = &waiter;
  waiting_.prev_ = &waiter;
  if (!armed_) Arm();
}

void ConnectionList::Leave(Waiter& waiter) {
  if (waiter.prev_ == nullptr) return;
  waiter.prev_->next_ = waiter.next_;
  waiter.next_->prev_ = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
}

// Armed at most once per kQuickBefore while replies wait, however many come and go meanwhile.
void ConnectionList::Arm() {
  armed_ = true;
  sweep_.expires_at(waiting_.next_->since_ + kQuickBefore);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec != asio::error::operation_aborted) Sweep();
  });
}

// A woken waiter may run on at once and leave or enter the list, so the oldest is read afresh
// each time.
void ConnectionList::Sweep() {
  armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (waiting_.next_ != &waiting_ && now - waiting_.next_->since_ >= kQuickBefore) {
    Waiter& oldest = *waiting_.next_;
    Leave(oldest);
    oldest.Slow();
  }
  if (!armed_ && waiting_.next_ != &waiting_) Arm();
}

// Closing only cancels a read: every member stays linked until its frame goes.
void ConnectionList::CloseIdle(bool spare_first) {
  for (Link* at = ring_.next; at != &ring_; at = at->next) {
    if (!(spare_first && at->reader->First())) at->reader->CloseIfIdle();
  }
}

// Members join at the end of the ring, so it runs oldest first.
// A newcomer's first bytes may still be on their way: it is not taken for idle until it has had a
// second to send them.
bool ConnectionList::EvictOne() {
  constexpr auto kFirstBytes = std::chrono::seconds(1);
  const auto fresh_since = std::chrono::steady_clock::now() - kFirstBytes;
  enum Pass { kIdle, kHeads, kFresh };
  for (const Pass pass : {kIdle, kHeads, kFresh}) {
    for (Link* at = ring_.next; at != &ring_; at = at->next) {
      const bool fresh = at->reader->First() && at->accepted > fresh_since;
      if ((pass == kIdle && fresh) || (pass == kFresh && !fresh)) continue;
      if (!at->reader->Evict(pass == kHeads)) continue;
      SocketClosed();
      return true;
    }
  }
  return false;
}

// Many cuts in a row wake the thread once.
void ConnectionList::WakeCut() {
  if (cut_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(executor_, [this] {
    cut_posted_.store(false, std::memory_order_release);
    for (Link* at = ring_.next; at != &ring_; at = at->next) at->reader->CancelIfCut();
  });
}

void ConnectionList::SocketClosed() {
  if (observer_) observer_->ConnectionClosed();
  counts_.open.fetch_sub(1, std::memory_order_release);
}

void ConnectionList::RequestDropped() {
  counts_.cut.fetch_add(1, std::memory_order_relaxed);
}

ConnectionList::Member::Member(ConnectionList& list, RequestReader& reader)
    : list_(list), link_{list.ring_.prev, &list.ring_, &reader, std::chrono::steady_clock::now()} {
  link_.prev->next = &link_;
  list.ring_.prev = &link_;
  list.counts_.serving.fetch_add(1, std::memory_order_relaxed);
  list.counts_.open.fetch_add(1, std::memory_order_relaxed);
  if (list.observer_) list.observer_->ConnectionOpened();
}

// The socket closes after the member goes, unless it closed early and was counted out then.
ConnectionList::Member::~Member() {
  link_.prev->next = link_.next;
  link_.next->prev = link_.prev;
  if (link_.reader->SocketOpen()) list_.SocketClosed();
  list_.counts_.serving.fetch_sub(1, std::memory_order_release);
}

// Every coroutine frame on the road of a message stays allocated while the message waits for its
// slot, so the road is kept short: the application's handler of "/" is awaited from here directly.
asio::awaitable<void> ServeConnection(tcp::socket socket, Application& app,
                                      const HttpSettings& settings, ConnectionList& list) {
  RequestReader request(socket, settings.budget,
                        AnyLimit(settings.limits) ? &settings.limits : nullptr, &list.StakeOwner());
  const ConnectionList::Member member(list, request);
  for (;;) {
    const RequestReader::Head head = co_await request.ReadHead();
    if (head.kind == RequestReader::Head::Kind::Closed) co_return;
    if (head.kind == RequestReader::Head::Kind::Dropped) {
      // A request on its way when a drain closed the connection is lost: the drain counts it.
      if (settings.drain != nullptr && settings.drain->Draining()) list.RequestDropped();
      co_return;
    }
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
    if (reply.before) co_await AwaitBefore(socket, *reply.before, list);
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
