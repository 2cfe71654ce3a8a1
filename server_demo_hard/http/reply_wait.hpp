// The wait for what must happen before a reply is written (its log line), and the watch of a
// client that may leave meanwhile: a client that gives up on a reply held long gives its
// descriptor back at once, while what its request started still finishes in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "reply.hpp"

class ConnectionList;

// The replies on one io_context held back until what must happen before them has happened, so
// that one timer for the thread, not one per reply, finds those held long. Used only on that
// io_context's thread. A ring through a sentinel, oldest first, so a reply leaves it without
// knowing its neighbours.
class HeldReplies {
 public:
  explicit HeldReplies(boost::asio::any_io_executor executor);
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  // Waits until `before` has happened. A line that flows takes microseconds; one that takes long
  // (standard output has stalled, say) is found by the thread's timer, and the client on `socket`
  // is watched from then on: one that leaves has its socket closed at once, and `list` is told.
  boost::asio::awaitable<void> AwaitBefore(boost::asio::ip::tcp::socket& socket,
                                           BeforeReply& before, ConnectionList& list);

 private:
  struct Link {
    Link* prev;  // null while not in the ring
    Link* next;
  };
  struct Held;  // one reply's place in the ring

  void Enter(Held& held);
  void Leave(Held& held);
  Held& Oldest();
  void Arm();
  void Sweep();

  Link ring_;                        // the sentinel
  boost::asio::steady_timer sweep_;  // due when the oldest has been held a while
  bool armed_ = false;               // sweep_ is on its way
};
