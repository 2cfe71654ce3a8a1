// The registry of the connections served on one thread: what they count, and what the thread does
// to all of them at once (a drain's close, an eviction at the descriptor cap, a wake-up of the
// readers whose bytes the budget cut).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>

#include "byte_budget.hpp"

class HttpObserver;
class RequestReader;

// What a listener counts of its connections, shared by its threads.
struct ConnectionCounts {
  std::atomic<std::int64_t> open{0};     // client sockets open
  std::atomic<std::int64_t> serving{0};  // connections being served, a socket closed early or not
  std::atomic<std::int64_t> cut{0};      // requests a drain's close ended before they were read
};

// The connections served on one io_context, so a drain can close the ones idle between requests, a
// newcomer can take the descriptor of one that holds nothing, and a reader whose bytes the budget
// cut is woken. Used only on that io_context's thread, but for its stake owner's callback. A ring
// through a sentinel, so a member leaves it without knowing it.
class ConnectionList {
 public:
  class Member;

  // Counts its connections in `counts` and tells `observer`, when set, of each that opens or
  // closes.
  ConnectionList(boost::asio::any_io_executor executor, ConnectionCounts& counts,
                 HttpObserver* observer);
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  // Closes every connection that waits for a next request of which nothing has come; with
  // `spare_first`, not those still waiting for their first request (given time to send it).
  void CloseIdle(bool spare_first);
  // Closes the oldest connection that holds nothing (idle, or sent nothing for a second since it
  // was taken in) or, failing that, the oldest with an unfinished head, or the oldest newcomer that
  // has yet to send, to give its descriptor to a newcomer; false when every connection has a
  // request inside.
  bool EvictOne();

  // What the readers here hand the byte budget: told, from any thread, that a stake of theirs was
  // cut, it wakes them on this thread.
  const ByteBudget::Owner& StakeOwner() const { return stake_owner_; }

  // A member's socket has closed before its connection ends (its client gone, or evicted).
  void SocketClosed();
  // A drain closed a member's connection while a request was on its way.
  void RequestDropped();

 private:
  struct Link {
    Link* prev;
    Link* next;
    RequestReader* reader;                           // the connection's; null in the sentinel
    std::chrono::steady_clock::time_point accepted;  // when the connection was taken in
  };
  void WakeCut();

  boost::asio::any_io_executor executor_;  // the thread the list belongs to
  ConnectionCounts& counts_;               // the listener's, shared by its lists
  HttpObserver* const observer_;           // told of connections opening and closing, when set
  std::atomic<bool> cut_posted_{false};    // a wake-up for cut readers is on its way
  const ByteBudget::Owner stake_owner_{[this] { WakeCut(); }};
  Link ring_;  // the sentinel
};

// One connection's place in its list, for as long as it lives.
class ConnectionList::Member {
 public:
  Member(ConnectionList& list, RequestReader& reader);
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member();

 private:
  ConnectionList& list_;
  Link link_;
};
