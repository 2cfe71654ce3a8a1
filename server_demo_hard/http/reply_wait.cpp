// A reply held for its line: a wake-up of its own, one timer per thread, and the client watched
// once the wait is long.
#include "reply_wait.hpp"

#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/deferred.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "connection_list.hpp"
#include "deadline.hpp"
#include "no_throw.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long a reply waits for what must happen before it (its log line) before its client is
// watched: a line that flows takes microseconds, and watching costs a wake-up more.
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

}  // namespace

// A reply in the ring: woken when the thread's timer finds it held long.
struct HeldReplies::Held : Link {
  std::chrono::steady_clock::time_point since;  // when it entered
  Wakeup& wakeup;                               // ends its wait
};

HeldReplies::HeldReplies(asio::any_io_executor executor)
    : ring_{&ring_, &ring_}, sweep_(std::move(executor)) {}

// The callback runs on this connection's executor and refers to this frame, which is left only
// once it has run.
asio::awaitable<void> HeldReplies::AwaitBefore(tcp::socket& socket, BeforeReply& before,
                                               ConnectionList& list) {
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
  Held held{{nullptr, nullptr}, {}, wakeup};
  Enter(held);
  co_await wakeup.Wait();
  Leave(held);
  if (done) co_return;
  signal.emplace(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await WatchClient(socket, *signal, done, list);
}

void HeldReplies::Enter(Held& held) {
  held.since = std::chrono::steady_clock::now();
  held.prev = ring_.prev;
  held.next = &ring_;
  ring_.prev->next = &held;
  ring_.prev = &held;
  if (!armed_) Arm();
}

// Harmless when Sweep has taken it out already.
void HeldReplies::Leave(Held& held) {
  if (held.prev == nullptr) return;
  held.prev->next = held.next;
  held.next->prev = held.prev;
  held.prev = held.next = nullptr;
}

// Every link but the sentinel is a reply's.
HeldReplies::Held& HeldReplies::Oldest() {
  return static_cast<Held&>(*ring_.next);
}

// Armed at most once per kQuickBefore while replies are held, however many come and go meanwhile.
void HeldReplies::Arm() {
  armed_ = true;
  sweep_.expires_at(Oldest().since + kQuickBefore);
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec != asio::error::operation_aborted) Sweep();
  });
}

// A woken reply may run on at once and leave or enter the ring, so the oldest is read afresh each
// time.
void HeldReplies::Sweep() {
  armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (ring_.next != &ring_ && now - Oldest().since >= kQuickBefore) {
    Held& oldest = Oldest();
    Leave(oldest);
    oldest.wakeup.Fire();
  }
  if (!armed_ && ring_.next != &ring_) Arm();
}
