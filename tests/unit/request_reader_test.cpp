// The request reader against raw bytes from a real client socket on loopback: the rules a header
// block must meet, its size limit, bodies read whole, cut short or broken, 100-continue, requests
// pipelined in one write, and draining a body no one read.
#include "request_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "no_throw.hpp"

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using Head = RequestReader::Head;
using Kind = Head::Kind;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a coroutine started on the loop came to.
template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// A connected pair of loopback sockets on one io_context: the test plays the client at one end, a
// RequestReader reads the other. The loop runs only inside Run and RunUntil, each a bounded
// stretch, so a reader that waits when it should have answered fails its test instead of hanging.
class Loopback {
 public:
  explicit Loopback(ByteBudget* budget = nullptr) : reader_(server_, budget) {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  RequestReader& reader() { return reader_; }
  tcp::socket& client() { return client_; }

  // Queues bytes for the client to send once the loop runs, after everything queued before. They
  // go out from the loop, not at once, so a request larger than the socket buffers can be taken
  // in by the reader while it is still being sent.
  void Send(std::string bytes) { Queue({std::move(bytes), false}); }
  // Queues the end of the client's sending side: the reader sees the end of the stream after the
  // bytes queued before.
  void Hangup() { Queue({{}, true}); }

  // Bytes that have reached the reader's socket and that the reader has not taken yet.
  std::size_t Unread() { return server_.available(); }

  template <class T>
  std::shared_ptr<Outcome<T>> Start(net::awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    net::co_spawn(io_, std::move(task), [outcome](std::exception_ptr error, T value) {
      outcome->done = true;
      outcome->error = error;
      if (!error) outcome->value = std::move(value);
    });
    return outcome;
  }

  // Runs the loop until `done` holds, for at most ten seconds; false when it never did.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.restart();
      io_.run_one_for(10ms);
    }
    return true;
  }

  // Starts `task` and runs the loop until it has finished; nothing when it did not in time.
  template <class T>
  std::optional<T> Run(net::awaitable<T> task) {
    const auto outcome = Start(std::move(task));
    if (!RunUntil([&] { return outcome->done; })) return std::nullopt;
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(outcome->value);
  }

  // Everything the reader has written to the client that the client has not read yet. Ends the
  // server's sending side first, so reading to the end of the stream cannot block.
  std::string Received() {
    boost::system::error_code ec;
    server_.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    net::read(client_, net::dynamic_buffer(out), ec);
    return out;
  }

 private:
  struct Outgoing {
    std::string bytes;
    bool hangup;
  };

  void Queue(Outgoing next) {
    outbox_.push_back(std::move(next));
    if (pumping_) return;
    pumping_ = true;
    net::co_spawn(io_, Pump(), net::detached);
  }

  net::awaitable<void> Pump() {
    while (!outbox_.empty()) {
      Outgoing next = std::move(outbox_.front());
      outbox_.pop_front();
      boost::system::error_code ec;
      if (next.hangup) {
        client_.shutdown(tcp::socket::shutdown_send, ec);
      } else {
        auto [write_ec, written] =
            co_await net::async_write(client_, net::buffer(next.bytes), kNoThrow);
        ec = write_ec;
      }
      if (ec) outbox_.clear();  // the rest would not arrive after a gap either
    }
    pumping_ = false;
  }

  // Declared first, destroyed last: whatever is still pending when a test ends is dropped with it
  // without running again.
  net::io_context io_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
  RequestReader reader_;
  std::deque<Outgoing> outbox_;
  bool pumping_ = false;
};

std::string Describe(const Head& head) {
  switch (head.kind) {
    case Kind::Closed:
      return "Closed";
    case Kind::Dropped:
      return "Dropped";
    case Kind::Request:
      return "Request";
    case Kind::Refused:
      break;
  }
  switch (head.refusal) {
    case Refusal::Malformed:
      return "Refused: Malformed";
    case Refusal::HeaderTooLarge:
      return "Refused: HeaderTooLarge";
    case Refusal::AmbiguousFraming:
      return "Refused: AmbiguousFraming";
    case Refusal::MissingHost:
      return "Refused: MissingHost";
    case Refusal::UnknownExpectation:
      return "Refused: UnknownExpectation";
    case Refusal::BadTarget:
      return "Refused: BadTarget";
    case Refusal::OverBudget:
      return "Refused: OverBudget";
    case Refusal::TimedOut:
      return "Refused: TimedOut";
  }
  return "Refused: ?";
}

const Head kRequest{Kind::Request};
const Head kClosed{Kind::Closed};
Head Refused(Refusal why) {
  return Head{Kind::Refused, why};
}

struct HeadCase {
  std::string name;
  std::string bytes;
  Head expected;
  std::string body = {};  // what ReadBody returns when the request is accepted
  bool hangup = false;    // the client ends its sending side after the bytes
};

// Sends each case's bytes on a fresh connection, reads one head and, when it is a request, its
// body. Without a hangup every outcome must come from the bytes alone: a reader that waits for
// more runs out of time.
void ExpectHeads(const std::vector<HeadCase>& cases) {
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    wire.Send(c.bytes);
    if (c.hangup) wire.Hangup();
    const std::optional<Head> head = wire.Run(wire.reader().ReadHead());
    ASSERT_TRUE(head.has_value()) << "ReadHead did not finish";
    EXPECT_EQ(Describe(*head), Describe(c.expected));
    if (head->kind != Kind::Request) continue;
    const std::optional<Body> body = wire.Run(wire.reader().ReadBody(1024));
    ASSERT_TRUE(body.has_value()) << "ReadBody did not finish";
    EXPECT_EQ(body->status, Body::Status::Ok);
    EXPECT_EQ(body->bytes, c.body);
  }
}

// ---- Obsolete line folding -------------------------------------------------------------------

TEST(RequestReader, RefusesFoldedLines) {
  ExpectHeads({
      {"space", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", Refused(Refusal::Malformed)},
      {"tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", Refused(Refusal::Malformed)},
      {"folded Host", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", Refused(Refusal::Malformed)},
      {"fold of white space alone", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n \r\n\r\n",
       Refused(Refusal::Malformed)},
      {"first field line folded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
       Refused(Refusal::Malformed)},
      // White space inside a value is no fold.
      {"spaces and tabs inside a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a \t b\r\n\r\n",
       kRequest},
  });
}

// The fold must be caught however the block is split between reads. Each case sends the block in
// two writes and lets the reader take the first in full before the second is sent; the same cuts
// through an unfolded block show that the split alone refuses nothing.
TEST(RequestReader, RefusesFoldedLinesWhereverTheBlockIsCut) {
  const struct {
    std::string block;
    Head expected;
  } blocks[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", Refused(Refusal::Malformed)},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nX-B: 2\r\n\r\n", kRequest},
  };
  const std::string_view cuts[] = {
      "GET / HTTP/1.1\r\n",                       // after the request line
      "GET / HTTP/1.1\r\nHost: x\r\n",            // after the first field
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1",      // before the line ending that the fold follows
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n",  // the second write begins with the fold
  };
  for (const auto& b : blocks) {
    for (std::string_view cut : cuts) {
      SCOPED_TRACE(b.block.substr(0, cut.size()) + " | " + b.block.substr(cut.size()));
      Loopback wire;
      const std::string first(cut);
      wire.Send(first);
      // A write this small arrives on loopback in one piece; wait for it before the reader starts,
      // then until the reader has taken it, so the rest comes in a read of its own.
      ASSERT_TRUE(wire.RunUntil([&] { return wire.Unread() == first.size(); }));
      const auto head = wire.Start(wire.reader().ReadHead());
      ASSERT_TRUE(wire.RunUntil([&] { return wire.Unread() == 0; }));
      ASSERT_FALSE(head->done) << "the reader decided before the block was whole";
      wire.Send(b.block.substr(cut.size()));
      ASSERT_TRUE(wire.RunUntil([&] { return head->done; })) << "ReadHead did not finish";
      ASSERT_TRUE(head->value.has_value());
      EXPECT_EQ(Describe(*head->value), Describe(b.expected));
    }
  }
}

// ---- Header block size -----------------------------------------------------------------------

// A request whose request line and header block, up to and including the empty line, take exactly
// `size` bytes: most of them in the target, or in filler fields of about 4 KiB each.
std::string HeadOfSize(std::size_t size, bool in_target) {
  if (in_target) {
    const std::string rest = " HTTP/1.1\r\nHost: x\r\n\r\n";
    return "GET /" + std::string(size - 5 - rest.size(), 'a') + rest;
  }
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string_view name = "X-Fill: ";
  std::size_t left = size - head.size() - 2;  // the empty line takes the last two
  const std::size_t lines = (left + 4095) / 4096;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t line = left / (lines - i);
    head += name;
    head += std::string(line - name.size() - 2, 'a');
    head += "\r\n";
    left -= line;
  }
  head += "\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

TEST(RequestReader, HeaderLimitCountsRequestLineAndBlockTogether) {
  constexpr std::size_t kLimit = RequestReader::kHeaderLimit;
  // Beast bounds the request line and the fields each on their own, so only the reader's own
  // count refuses a head whose parts each fit but whose sum does not.
  ExpectHeads({
      {"fields up to the limit", HeadOfSize(kLimit, false), kRequest},
      {"fields one byte beyond", HeadOfSize(kLimit + 1, false), Refused(Refusal::HeaderTooLarge)},
      {"target up to the limit", HeadOfSize(kLimit, true), kRequest},
      {"target one byte beyond", HeadOfSize(kLimit + 1, true), Refused(Refusal::HeaderTooLarge)},
      // A value longer than the header container stores is kept cut short, not refused.
      {"one field longer than the container keeps",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n", kRequest},
      // Neither may be buffered without end: each is refused with no hangup to end it.
      {"a field that never ends",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(kLimit, 'v'),
       Refused(Refusal::HeaderTooLarge)},
      {"a request line that never ends", "GET /" + std::string(kLimit, 'a'),
       Refused(Refusal::HeaderTooLarge)},
  });
}

// ---- Body framing, Host and Expect -----------------------------------------------------------

TEST(RequestReader, RefusesAmbiguousFraming) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  ExpectHeads({
      {"two codings in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       Refused(Refusal::AmbiguousFraming)},
      // Beast itself refuses a second field after a chunked one.
      {"chunked twice in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       Refused(Refusal::Malformed)},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
       Refused(Refusal::AmbiguousFraming)},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body,
       Refused(Refusal::AmbiguousFraming)},
      {"unknown coding", post + "Transfer-Encoding: foo\r\n\r\nhello",
       Refused(Refusal::AmbiguousFraming)},
      {"chunked on HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       Refused(Refusal::AmbiguousFraming)},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, kRequest, "hello"},
      {"Chunked", post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked_body, kRequest, "hello"},
      {"chunked and a space", post + "Transfer-Encoding: chunked \r\n\r\n" + chunked_body, kRequest,
       "hello"},
      // Beast refuses a length beside chunked in either order; the reader refuses a length beside
      // any other coding, which Beast lets through.
      {"length, then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       Refused(Refusal::Malformed)},
      {"chunked, then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked_body,
       Refused(Refusal::Malformed)},
      {"gzip, then length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       Refused(Refusal::AmbiguousFraming)},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       Refused(Refusal::Malformed)},
      {"two lengths in one field", post + "Content-Length: 5, 6\r\n\r\nhello!",
       Refused(Refusal::Malformed)},
  });
}

TEST(RequestReader, HostAndExpectRules) {
  ExpectHeads({
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       Refused(Refusal::AmbiguousFraming)},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", Refused(Refusal::MissingHost)},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", kRequest},
      {"Expect: foo", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 5\r\n\r\nhello",
       Refused(Refusal::UnknownExpectation)},
      {"Expect: 100-continue-x",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue-x\r\nContent-Length: 5\r\n\r\nhello",
       Refused(Refusal::UnknownExpectation)},
      {"Expect: 100-Continue without a body",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n", kRequest},
  });
}

// The interim reply goes out once the reader is about to read a body, and only then: never on
// HTTP/1.0, never without a body, never for a body refused for its announced size.
TEST(RequestReader, SendsContinueBeforeReadingTheBody) {
  const struct {
    std::string name;
    std::string head;
    std::string body;  // sent after the head: after the interim reply when one is due
    bool interim;
    std::uint64_t limit;
    Body::Status status;
    std::string bytes;  // what ReadBody returns when Ok
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", true, 1024, Body::Status::Ok, "hello"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", true, 1024, Body::Status::Ok, "hello"},
      {"no body", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", "", false, 1024,
       Body::Status::Ok, ""},
      {"zero length",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "", false,
       1024, Body::Status::Ok, ""},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello",
       false, 1024, Body::Status::Ok, "hello"},
      {"length over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "", false,
       4, Body::Status::TooLarge, ""},
  };
  // The client's side of 100-continue: the body goes out only once the interim reply is in.
  const auto answer = [](tcp::socket& client, std::string body) -> net::awaitable<std::string> {
    std::string interim(kContinue.size(), '\0');
    co_await net::async_read(client, net::buffer(interim), net::use_awaitable);
    co_await net::async_write(client, net::buffer(body), net::use_awaitable);
    co_return interim;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    wire.Send(c.head);
    const std::optional<Head> head = wire.Run(wire.reader().ReadHead());
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(Describe(*head), "Request");
    std::shared_ptr<Outcome<std::string>> client;
    if (c.interim) {
      client = wire.Start(answer(wire.client(), c.body));
    } else {
      wire.Send(c.body);
    }
    const std::optional<Body> body = wire.Run(wire.reader().ReadBody(c.limit));
    ASSERT_TRUE(body.has_value()) << "ReadBody did not finish";
    EXPECT_EQ(body->status, c.status);
    EXPECT_EQ(body->bytes, c.bytes);
    std::string received;
    if (client) {
      ASSERT_TRUE(client->done && client->value.has_value());
      received = *client->value;
    }
    received += wire.Received();
    EXPECT_EQ(received, c.interim ? kContinue : "");
  }
}

// ---- Bodies ----------------------------------------------------------------------------------

TEST(RequestReader, ReadsBodies) {
  const std::string length_head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string two_chunks = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  const struct {
    std::string name;
    std::string bytes;
    std::uint64_t limit;
    bool hangup;
    Body::Status status;
    std::string body;  // when Ok
  } cases[] = {
      {"length", length_head + "11\r\n\r\nhello world", 1024, false, Body::Status::Ok,
       "hello world"},
      {"length at the limit", length_head + "11\r\n\r\nhello world", 11, false, Body::Status::Ok,
       "hello world"},
      // Refused for the length it announces: no byte of it is sent, none is waited for.
      {"length over the limit", length_head + "1000000\r\n\r\n", 1024, false,
       Body::Status::TooLarge, ""},
      {"chunked with extension and trailer", chunked_head + two_chunks, 11, false, Body::Status::Ok,
       "hello world"},
      {"chunked over the limit", chunked_head + two_chunks, 10, false, Body::Status::TooLarge, ""},
      {"a chunk announced over the limit", chunked_head + "400\r\n", 100, false,
       Body::Status::TooLarge, ""},
      {"length cut short", length_head + "10\r\n\r\nabc", 1024, true, Body::Status::Broken, ""},
      {"chunk cut short", chunked_head + "5\r\nhel", 1024, true, Body::Status::Broken, ""},
      {"no last chunk", chunked_head + "5\r\nhello\r\n", 1024, true, Body::Status::Broken, ""},
      {"chunk size not hex", chunked_head + "zz\r\nhello\r\n0\r\n\r\n", 1024, false,
       Body::Status::Broken, ""},
      {"chunk longer than its size", chunked_head + "3\r\nhello\r\n0\r\n\r\n", 1024, false,
       Body::Status::Broken, ""},
      {"chunk size beyond 64 bits", chunked_head + "10000000000000000\r\n", 1024, false,
       Body::Status::Broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    wire.Send(c.bytes);
    if (c.hangup) wire.Hangup();
    const std::optional<Head> head = wire.Run(wire.reader().ReadHead());
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(Describe(*head), "Request");
    const std::optional<Body> body = wire.Run(wire.reader().ReadBody(c.limit));
    ASSERT_TRUE(body.has_value()) << "ReadBody did not finish";
    EXPECT_EQ(body->status, c.status);
    EXPECT_EQ(body->bytes, c.body);
  }
}

// ---- End of stream ---------------------------------------------------------------------------

TEST(RequestReader, EndOfStream) {
  // A request cut off by the end of the stream is refused as malformed, not taken for a quiet
  // close: the bytes that came form no request, a client that has gone entirely never sees the
  // reply anyway, and one that only ended its sending side learns why nothing was served.
  ExpectHeads({
      {"before any byte", "", kClosed, "", true},
      {"inside the request line", "GET / HT", Refused(Refusal::Malformed), "", true},
      {"inside the header block", "GET / HTTP/1.1\r\nHost: x\r\n", Refused(Refusal::Malformed), "",
       true},
  });
}

// ---- Pipelining and discarding ---------------------------------------------------------------

TEST(RequestReader, ReadsPipelinedRequestsInTurn) {
  const struct {
    std::string_view method;
    std::string_view target;
    unsigned version;
    bool keep_alive;
    bool head_only;
    std::optional<std::string_view> body;  // read with ReadBody; otherwise left to DiscardBody
  } expected[] = {
      {"HEAD", "/first", 11, true, true, std::nullopt},
      {"POST", "/second?q=1", 11, true, false, "hello"},
      {"POST", "/third", 11, true, false, std::nullopt},
      {"GET", "/fourth", 10, true, false, std::nullopt},
      {"DELETE", "/fifth", 10, false, false, std::nullopt},
  };
  Loopback wire;
  wire.Send(
      "HEAD /first HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /second?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /third HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /fourth HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "DELETE /fifth HTTP/1.0\r\n\r\n");
  wire.Hangup();
  RequestReader& reader = wire.reader();
  for (const auto& e : expected) {
    SCOPED_TRACE(e.target);
    const std::optional<Head> head = wire.Run(reader.ReadHead());
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(Describe(*head), "Request");
    EXPECT_EQ(reader.method(), e.method);
    EXPECT_EQ(reader.target(), e.target);
    EXPECT_EQ(reader.version(), e.version);
    EXPECT_EQ(reader.keep_alive(), e.keep_alive);
    EXPECT_EQ(reader.head_only(), e.head_only);
    if (e.body) {
      const std::optional<Body> body = wire.Run(reader.ReadBody(1024));
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->status, Body::Status::Ok);
      EXPECT_EQ(body->bytes, *e.body);
    }
    const std::optional<bool> discarded = wire.Run(reader.DiscardBody());
    ASSERT_TRUE(discarded.has_value());
    EXPECT_TRUE(*discarded);
    reader.Finish();
  }
  const std::optional<Head> last = wire.Run(reader.ReadHead());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Describe(*last), "Closed");
}

TEST(RequestReader, DiscardsUnreadBodiesUpToTheDiscardLimit) {
  constexpr std::uint64_t kDiscard = RequestReader::kDiscardLimit;
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string name;
    std::string request;  // when discarded, the next request follows it in the same write
    bool discarded;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"length", post + "Content-Length: 5\r\n\r\nhello", true},
      {"length at the discard limit",
       post + "Content-Length: " + std::to_string(kDiscard) + "\r\n\r\n" +
           std::string(kDiscard, 'b'),
       true},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      // Given up on at once: the body is never sent, so waiting for it would run out of time.
      {"length over the discard limit",
       post + "Content-Length: " + std::to_string(kDiscard + 1) + "\r\n\r\n", false},
      {"a chunk over the discard limit", post + "Transfer-Encoding: chunked\r\n\r\n40001\r\n",
       false},
      {"broken chunked", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      // The client holds its body back until the interim reply that no one sent.
      {"awaiting 100-continue", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    wire.Send(c.discarded ? c.request + next : c.request);
    RequestReader& reader = wire.reader();
    const std::optional<Head> head = wire.Run(reader.ReadHead());
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(Describe(*head), "Request");
    const std::optional<bool> discarded = wire.Run(reader.DiscardBody());
    ASSERT_TRUE(discarded.has_value()) << "DiscardBody did not finish";
    EXPECT_EQ(*discarded, c.discarded);
    reader.Finish();
    if (c.discarded) {
      const std::optional<Head> after = wire.Run(reader.ReadHead());
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(Describe(*after), "Request");
      EXPECT_EQ(reader.target(), "/next");
    }
    EXPECT_EQ(wire.Received(), "") << "discarding writes nothing";
  }
}

// A body read that stopped short leaves bytes no one can frame: whatever follows must never be
// taken for the next request (it could be one hidden inside the body).
TEST(RequestReader, NothingAfterAFailedBodyReadPassesForARequest) {
  const std::string hidden = "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string name;
    std::string bytes;
    Body::Status status;
  } cases[] = {
      {"chunk over the limit", post + "Transfer-Encoding: chunked\r\n\r\nffffff " + hidden,
       Body::Status::TooLarge},
      {"length over the limit", post + "Content-Length: 40\r\n\r\n" + hidden,
       Body::Status::TooLarge},
      {"broken chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + hidden,
       Body::Status::Broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    wire.Send(c.bytes);
    RequestReader& reader = wire.reader();
    ASSERT_EQ(Describe(wire.Run(reader.ReadHead()).value()), "Request");
    const std::optional<Body> body = wire.Run(reader.ReadBody(4));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->status, c.status);
    const std::optional<bool> discarded = wire.Run(reader.DiscardBody());
    ASSERT_TRUE(discarded.has_value());
    EXPECT_FALSE(*discarded) << "the connection must close";
  }
}

// ---- The byte budget ----------------------------------------------------------------------------
// With the budget spent by holders that cannot be cut, small requests still pass and large ones are
// refused as their bytes come in; what a request held goes back when it is done.
TEST(RequestReader, ChargesWhatItHoldsToTheByteBudget) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunk(20 * 1024, 'c');
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n" + "5000\r\n" + chunk +
                              "\r\n5000\r\n" + chunk + "\r\n0\r\n\r\n";
  const struct {
    std::string name;
    std::string bytes;
    std::string head;                    // Describe() of what ReadHead finds
    std::optional<Body::Status> status;  // what ReadBody finds, when the head is a request
    std::string_view body;
  } cases[] = {
      {"small request", "GET /healthcheck HTTP/1.1\r\nHost: x\r\n\r\n", "Request", {}, ""},
      {"small body", post + "Content-Length: 5\r\n\r\nhello", "Request", Body::Status::Ok, "hello"},
      {"large head",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40 * 1024, 'p') + "\r\n\r\n",
       "Refused: OverBudget",
       {},
       ""},
      {"large body", post + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'b'), "Request",
       Body::Status::OverBudget, ""},
      {"chunked body that grows large", chunked, "Request", Body::Status::OverBudget, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(1 << 20);
    ByteBudget::Charge spent(&budget);
    // What large holders may take: all but the reserve left to small ones.
    ASSERT_TRUE(spent.Resize((1 << 20) - (1 << 17)));
    ASSERT_FALSE(spent.Resize(spent.bytes() + ByteBudget::kSmall + 1));
    {
      Loopback wire(&budget);
      wire.Send(c.bytes);
      RequestReader& reader = wire.reader();
      const std::optional<Head> head = wire.Run(reader.ReadHead());
      ASSERT_TRUE(head.has_value()) << "ReadHead did not finish";
      EXPECT_EQ(Describe(*head), c.head);
      if (c.status) {
        std::optional<Body> body = wire.Run(reader.ReadBody(1 << 20));
        ASSERT_TRUE(body.has_value()) << "ReadBody did not finish";
        EXPECT_EQ(body->status, *c.status);
        EXPECT_EQ(body->bytes, c.body);
        EXPECT_GE(body->charge.bytes(), body->bytes.size()) << "the body carries its share";
        EXPECT_EQ(wire.Received().find("100 Continue"), std::string::npos)
            << "a refused body is never asked for";
      }
      reader.Finish();
    }
    EXPECT_EQ(budget.Used(), spent.bytes()) << "everything the request held went back";
  }
}

// An announced length costs nothing until its bytes come: a client that announces a large body and
// sends a few bytes of it holds a read's worth of the budget, not the length it announced.
TEST(RequestReader, ChargesABodyAsItArrivesNotAsAnnounced) {
  ByteBudget budget(64 << 20);
  Loopback wire(&budget);
  wire.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" +
            std::string(100, 'b'));
  RequestReader& reader = wire.reader();
  ASSERT_TRUE(wire.Run(reader.ReadHead()).has_value());
  const auto body = wire.Start(reader.ReadBody(16 << 20));
  ASSERT_TRUE(wire.RunUntil([&] { return wire.Unread() == 0; }));
  EXPECT_FALSE(body->done) << "the rest of the body has not come";
  EXPECT_LT(budget.Used(), 8u * 1024) << "held for a body of which 100 bytes came";
}

}  // namespace
