// Bytes from a client connection to requests: the request line and header block, then the body,
// on Beast's parser. Every framing rule lives here: the header limit, obsolete line folding,
// ambiguous body framing, the Host requirement, Expect and 100-continue. No routing, no replies
// beyond saying why a request was refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "body.hpp"
#include "reply.hpp"

// How long a client may take to send; zero for no limit.
struct ReadLimits {
  std::chrono::steady_clock::duration header{};  // a whole head, from its first byte (or, for a
                                                 // connection's first request, from the accept)
  std::chrono::steady_clock::duration idle{};    // between requests, before a next one's first byte
  std::chrono::steady_clock::duration body{};    // between two reads of a body
};

class RequestReader {
 public:
  // The request line and header block may take this much together; larger is refused with 431.
  static constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
  // A body that no one read is read and dropped up to this size to keep the connection; beyond it
  // the connection is closed instead.
  static constexpr std::uint64_t kDiscardLimit = 256 * 1024;

  // What ReadHead found.
  struct Head {
    enum class Kind {
      Closed,   // the connection ends between requests: the client closed it, or the service
      Dropped,  // the service ended it between requests as a request was on its way
      Refused,  // a request the HTTP layer refuses before routing: `refusal` says why
      Request,  // a request to route: method(), target() and the rest describe it
    } kind = Kind::Closed;
    Refusal refusal = Refusal::Malformed;
  };

  // Bytes held for the request (the read buffer, a body being read) are charged to `budget` as
  // they arrive, when given: a request that needs more than it can spare is refused (OverBudget),
  // and so is one whose stake the budget cuts to make room for others (`owner` is told, and calls
  // CancelIfCut on this reader's thread). A client that takes longer than `limits` allow is
  // refused (TimedOut), or dropped when nothing of its next request has come. The connection was
  // accepted just now. `limits` must outlive the reader.
  explicit RequestReader(boost::asio::ip::tcp::socket& socket, ByteBudget* budget = nullptr,
                         const ReadLimits* limits = nullptr,
                         const ByteBudget::Owner* owner = nullptr);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request's line and header block.
  boost::asio::awaitable<Head> ReadHead();

  // The current request, after ReadHead found one.
  std::string_view method() const;
  std::string_view target() const;
  unsigned version() const { return version_; }    // 10 or 11
  bool keep_alive() const { return keep_alive_; }  // the client lets the connection go on
  bool head_only() const { return head_only_; }    // HEAD: the reply goes without its body

  // Reads the current request's body whole, at most `limit` bytes; a client that asked for
  // 100-continue gets it first. The body takes its share of the byte budget with it.
  boost::asio::awaitable<Body> ReadBody(std::uint64_t limit);

  // Reads and drops what is left of a body no one read, so the next request parses. False when the
  // connection must close instead (too large, broken, or the client still awaits 100-continue).
  boost::asio::awaitable<bool> DiscardBody();

  // Forgets the current request and, when nothing of the next one has arrived, frees the read
  // buffer: an idle or waiting connection should not keep a large buffer alive.
  void Finish();

  // Bytes of a following request are already read (pipelined).
  bool HasBufferedInput() const { return buf_.size() != 0; }

  // Waiting for a next request of which nothing has come yet: the connection may close without
  // losing anything the client sent.
  bool Idle() const;
  // Waiting for the rest of a head: some of it has come, none of its body.
  bool InHead() const;
  // The connection's first request has not come whole yet.
  bool First() const { return first_request_; }
  // Ends the wait of an idle reader (ReadHead finds the connection closed, to be closed staged);
  // false when not idle.
  bool CloseIfIdle();
  // Closes the socket of a reader that is idle (with `heads`: in the middle of a head instead) at
  // once, to give its descriptor to a newcomer (ReadHead finds the connection closed); false when
  // it is not, or has bytes on their way.
  bool Evict(bool heads);

  // The byte budget has cut this reader's stake: its wait for the client ends, and the request is
  // refused (OverBudget). Called on the reader's thread.
  void CancelIfCut();
  // The stake was cut: the connection ends after this request.
  bool Cut() const { return stake_.Cut(); }
  // The socket has not been closed early (by Evict, or by whoever else holds it).
  bool SocketOpen() const { return socket_.is_open(); }

 private:
  class HeadParser;

  template <class Parser>
  boost::asio::awaitable<boost::system::error_code> Feed(Parser& parser, bool header);
  template <class Parser>
  boost::system::error_code Put(Parser& parser, bool header);
  template <class Parser>
  bool Afford(const Parser& parser, std::size_t want);
  std::optional<std::chrono::steady_clock::time_point> ReadDeadline(bool header);
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      std::size_t want, std::optional<std::chrono::steady_clock::time_point> deadline);
  boost::system::error_code ScanHeader(std::string_view piece);
  std::optional<Refusal> CheckHead();
  void ReleaseBuffer();
  void ChargeBuffer();
  std::optional<Head> Ended(const boost::system::error_code& ec, bool started);
  // Idle (with `in_head`: in the middle of a head instead), and nothing more on its way.
  bool Quiet(bool in_head) const;

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer buf_;     // bytes read but not yet parsed (pipelined requests)
  ByteBudget::Stake stake_;           // what buf_ and a body being read hold of the byte budget
  std::unique_ptr<HeadParser> head_;  // the current request until its body is read
  // Small fields together: every waiting connection holds a reader.
  std::uint32_t header_bytes_ = 0;  // of the raw header block so far (refused past kHeaderLimit)
  std::uint8_t version_ = 11;
  bool after_lf_ = false;  // the last piece of it ended a line
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool want_continue_ = false;  // HTTP/1.1 with a body and "Expect: 100-continue", not yet sent
  bool body_failed_ = false;    // ReadBody stopped short: what is left cannot be told from the next
                                // request
  bool first_request_ = true;   // the connection's first head: its limit counts from the accept
  bool head_began_ = false;     // a byte of the current head has come
  bool evicted_ = false;        // Evict closed the socket
  struct Clock;
  std::unique_ptr<Clock> clock_;  // the limits and their timer; none without limits
};
