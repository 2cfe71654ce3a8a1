// The life of one client connection: read a request, route it, ask the application, write the
// reply; again while the connection stays open.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>

#include "application.hpp"
#include "drain_state.hpp"
#include "request_reader.hpp"

// Whether any of `limits` is set.
bool AnyLimit(const ReadLimits& limits);

// What the HTTP layer needs to know of the configuration.
struct HttpSettings {
  std::uint64_t max_body_size = 10485760;             // largest request body read into memory
  HttpObserver* observer = nullptr;                   // told of connections and replies, when set
  ByteBudget* budget = nullptr;                       // bounds the request bytes held, when set
  const DrainState* drain = nullptr;                  // a drain in progress, when set
  ReadLimits limits{};                                // how long a client may take to send
  std::chrono::steady_clock::duration write_limit{};  // a reply's longest stall; zero: none
  std::atomic<std::int64_t>* open = nullptr;          // counts the connections being served
};

// The connections served on one io_context, so a drain can close the ones idle between requests.
// Used only on that io_context's thread. The list is a ring through a sentinel, so a connection
// leaves it without knowing it.
class ConnectionList {
 public:
  class Member;

  ConnectionList();
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  // Closes every connection that waits for a next request of which nothing has come.
  void CloseIdle();

 private:
  struct Link {
    Link* prev;
    Link* next;
    RequestReader* reader;  // the connection's; null in the sentinel
  };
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
  Link link_;
};

// Serves requests on `socket` one after another until either side ends the connection. Everything
// it holds lives in this one coroutine frame, so a message waiting for its slot keeps only the
// socket, an empty read buffer and what the application keeps.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, Application& app,
                                             const HttpSettings& settings, ConnectionList& list);
