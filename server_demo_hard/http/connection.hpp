// The life of one client connection: read a request, route it, ask the application, write the
// reply; again while the connection stays open.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

#include "application.hpp"
#include "drain_state.hpp"
#include "request_reader.hpp"

// Whether any of `limits` is set.
bool AnyLimit(const ReadLimits& limits);

// What a listener counts of its connections, shared by its threads.
struct ConnectionCounts {
  std::atomic<std::int64_t> open{0};     // client sockets open
  std::atomic<std::int64_t> serving{0};  // connections being served, a socket closed early or not
  std::atomic<std::int64_t> cut{0};      // requests a drain's close ended before they were read
};

// What the HTTP layer needs to know of the configuration.
struct HttpSettings {
  std::uint64_t max_body_size = 10485760;             // largest request body read into memory
  HttpObserver* observer = nullptr;                   // told of connections and replies, when set
  ByteBudget* budget = nullptr;                       // bounds the request bytes held, when set
  const DrainState* drain = nullptr;                  // a drain in progress, when set
  ReadLimits limits{};                                // how long a client may take to send
  std::chrono::steady_clock::duration write_limit{};  // a reply's longest stall; zero: none
  // Client sockets kept open at most: at the cap, a newcomer makes room by closing a connection
  // that holds no request (idle first, then an unfinished head, oldest first); 0: no cap.
  std::int64_t max_open = 0;
};

// The connections served on one io_context, so a drain can close the ones idle between requests, a
// newcomer can take the descriptor of one that holds nothing, and a reader whose bytes the budget
// cut is woken; and the replies there that wait for what must happen before them (their log line),
// so that one timer for the thread, not one per reply, finds those that wait long. Used only on
// that io_context's thread, but for its stake owner's callback. Each list is a ring through a
// sentinel, so a member leaves it without knowing it.
class ConnectionList {
 public:
  class Member;

  // A reply waiting for what must happen before it. `Slow` is called, on the list's thread, once
  // it has waited a while; it has then left the list.
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual void Slow() = 0;

   protected:
    ~Waiter() = default;

   private:
    friend class ConnectionList;
    Waiter* prev_ = nullptr;  // null while not in a list
    Waiter* next_ = nullptr;
    std::chrono::steady_clock::time_point since_{};
  };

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

  // `waiter` waits from now; Leave takes it out again (harmless when Slow already has).
  void Enter(Waiter& waiter);
  void Leave(Waiter& waiter);

 private:
  struct Link {
    Link* prev;
    Link* next;
    RequestReader* reader;                           // the connection's; null in the sentinel
    std::chrono::steady_clock::time_point accepted;  // when the connection was taken in
  };
  struct WaitRing final : Waiter {
    void Slow() override {}
  };
  void Arm();
  void Sweep();
  void WakeCut();

  boost::asio::any_io_executor executor_;  // the thread the list belongs to
  ConnectionCounts& counts_;               // the listener's, shared by its lists
  HttpObserver* const observer_;           // told of connections opening and closing, when set
  std::atomic<bool> cut_posted_{false};    // a wake-up for cut readers is on its way
  const ByteBudget::Owner stake_owner_{[this] { WakeCut(); }};
  Link ring_;                        // the sentinel
  WaitRing waiting_;                 // the sentinel of the waiting replies, oldest first
  boost::asio::steady_timer sweep_;  // due when the oldest has waited a while
  bool armed_ = false;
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

// Serves requests on `socket` one after another until either side ends the connection. Everything
// it holds lives in this one coroutine frame, so a message waiting for its slot keeps only the
// socket, an empty read buffer and what the application keeps.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, Application& app,
                                             const HttpSettings& settings, ConnectionList& list);
