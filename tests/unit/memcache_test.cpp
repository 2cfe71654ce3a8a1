// The cache client against its pure protocol rules, a scripted fake server for the misbehaviour a
// real server will not show on demand, and a real memcached started on loopback for the rest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache_delay.hpp"
#include "io_loop.hpp"
#include "memcache_client.hpp"
#include "memcache_protocol.hpp"
#include "memcached_process.hpp"
#include "no_throw.hpp"

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using memcache::Client;
using memcache::LookupResult;
using memcache::Status;
using Clock = std::chrono::steady_clock;

// ---- Helpers ----------------------------------------------------------------------------------

std::chrono::milliseconds Elapsed(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
}

// ---- Pure protocol ----------------------------------------------------------------------------

TEST(MemcacheProtocol, KeyRule) {
  const struct {
    std::string key;
    bool legal;
  } cases[] = {
      {"", true},
      {"cstor", true},
      {std::string(250, 'k'), true},
      {std::string(251, 'k'), false},
      {"two words", false},
      {"del\x7f", false},
      {"cr\r", false},
      {"lf\n", false},
      {"tab\t", false},
      {std::string("nul\0", 4), false},
      {"!~", true},
      {"h\xc3\xa9llo", true},
      {"\x80\xff", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memcache::LegalKey(c.key), c.legal) << memcache::Quote(c.key);
}

TEST(MemcacheProtocol, CommandLines) {
  std::string out = "leftover";
  memcache::BuildStoreCommand(out, "set", "cstor", "quillmark");
  EXPECT_EQ(out, "set cstor 0 0 9\r\nquillmark\r\n");
  // The length counts bytes, and the value goes out untouched, separators and zero bytes included.
  memcache::BuildStoreCommand(out, "add", "k", std::string("a\r\n\0b", 5));
  EXPECT_EQ(out, std::string("add k 0 0 5\r\na\r\n\0b\r\n", 20));
  memcache::BuildStoreCommand(out, "add", "k", "");
  EXPECT_EQ(out, "add k 0 0 0\r\n\r\n");
  memcache::BuildGetsCommand(out, "h\xc3\xa9");
  EXPECT_EQ(out, "gets h\xc3\xa9\r\n");
}

TEST(MemcacheProtocol, StoreReplyTable) {
  const struct {
    std::string line;
    bool ok;
    std::string error;
    bool keeps;
  } cases[] = {
      {"STORED\r\n", true, "", true},
      {"NOT_STORED\r\n", false, "memcache: item not stored", true},
      {"EXISTS\r\n", false, "memcache: compare-and-swap conflict", true},
      {"NOT_FOUND\r\n", false, "memcache: cache miss", true},
      {"STORED\n", false, R"(memcache: unexpected response line from "add": "STORED\n")", false},
      {"SERVER_ERROR out of memory\r\n", false,
       R"(memcache: unexpected response line from "add": "SERVER_ERROR out of memory\r\n")", false},
  };
  for (const auto& c : cases) {
    const Status status = memcache::StoreReplyStatus("add", c.line);
    EXPECT_EQ(status.ok, c.ok) << c.line;
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(memcache::KeepsConnection(status), c.keeps) << c.line;
  }
  EXPECT_TRUE(memcache::KeepsConnection(memcache::Failure(memcache::kErrMalformedKey)));
  EXPECT_FALSE(memcache::KeepsConnection(memcache::Failure(memcache::kErrCorruptGet)));
  EXPECT_FALSE(memcache::KeepsConnection(memcache::Failure(memcache::kErrTimeout)));
}

TEST(MemcacheProtocol, ValueLines) {
  const struct {
    std::string line;
    bool parses;
    std::uint32_t flags;
    std::int64_t size;
    std::uint64_t cas;
  } cases[] = {
      {"VALUE k 5 10 99\r\n", true, 5, 10, 99},
      {"VALUE k 5 10\r\n", true, 5, 10, 0},  // three spaces: no compare-and-swap unique
      {"VALUE k 4294967295 0 18446744073709551615\r\n", true, 4294967295u, 0,
       18446744073709551615ull},
      {"VALUE k 0 -1\r\n", true, 0, -1, 0},  // parses; the caller treats it as corrupt
      {"VALUE k 4294967296 1\r\n", false, 0, 0, 0},
      {"VALUE k -1 1\r\n", false, 0, 0, 0},
      {"VALUE k x 1\r\n", false, 0, 0, 0},
      {"VALUE k 0 1 cas\r\n", false, 0, 0, 0},
      {"VALUE k 0\r\n", false, 0, 0, 0},
      {"VALUE k 0 1 2 3\r\n", false, 0, 0, 0},
      {"VALUE k  0 1\r\n", false, 0, 0, 0},
      {"VALUE k 0 1\n", false, 0, 0, 0},
      {"VALUES k 0 1\r\n", false, 0, 0, 0},
      {"ERROR\r\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = memcache::ParseValueLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.parses) << memcache::Quote(c.line);
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, "k");
    EXPECT_EQ(parsed->flags, c.flags);
    EXPECT_EQ(parsed->size, c.size);
    EXPECT_EQ(parsed->cas, c.cas);
  }
  EXPECT_EQ(memcache::UnexpectedGetLine("ERROR\r\n"),
            R"(memcache: unexpected line in get response: "ERROR\r\n")");
}

TEST(MemcacheProtocol, Quote) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"set", R"("set")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xc3(", R"("\xc3(")"},                        // bad continuation byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(memcache::Quote(c.in), c.out);
}

TEST(MemcacheAddress, Resolution) {
  const struct {
    std::string text;
    std::string resolved;  // empty: does not resolve
  } cases[] = {
      {"127.0.0.1:11211", "127.0.0.1:11211"},
      {"localhost:11211", "127.0.0.1:11211"},
      {"[::1]:11211", "[::1]:11211"},
      {":11211", "127.0.0.1:11211"},
      {":", "127.0.0.1:0"},
      {"127.0.0.1:http", "127.0.0.1:80"},
      {"127.0.0.1:011211", "127.0.0.1:11211"},
      {"/run/mc.sock", "/run/mc.sock"},
      {"/odd:path:1", "/odd:path:1"},
      {"::1:11211", ""},
      {"a:b:11211", ""},
      {"[::1:11211", ""},
      {"[]:11211", ""},  // brackets hold an IPv6 literal, never the empty host
      {"127.0.0.1", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:no-such-service", ""},
      {"no.such.host.invalid:11211", ""},
      {"/" + std::string(200, 'p'), ""},  // too long for a socket address
  };
  for (const auto& c : cases) {
    const auto server = memcache::ResolveServer(c.text);
    EXPECT_EQ(server ? server->text : "", c.resolved) << c.text;
  }
}

// ---- Scripted fake server ---------------------------------------------------------------------

struct Reply {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool close = false;                     // close the connection after writing `bytes`
  std::chrono::milliseconds byte_gap{0};  // when set, `bytes` trickle out one at a time
};
using Script = std::function<Reply(const std::string& request)>;

// Splits one whole request (a command line, plus the data block of a store) off `pending`.
std::optional<std::string> TakeRequest(std::string& pending) {
  const std::size_t eol = pending.find("\r\n");
  if (eol == std::string::npos) return std::nullopt;
  std::size_t total = eol + 2;
  const std::string line = pending.substr(0, eol);
  if (line.starts_with("set ") || line.starts_with("add ")) {
    total += std::stoul(line.substr(line.rfind(' ') + 1)) + 2;
  }
  if (pending.size() < total) return std::nullopt;
  std::string request = pending.substr(0, total);
  pending.erase(0, total);
  return request;
}

// A server on an ephemeral loopback port, on its own thread, that answers each request as the
// test's script says and records every read, so tests can see exactly what went on the wire.
class FakeServer {
 public:
  explicit FakeServer(Script script)
      : script_(std::move(script)),
        acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, AcceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int Accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int Open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::vector<std::string> Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  net::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
        ++open_;
      }
      net::co_spawn(io_, Serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> Serve(tcp::socket socket) {
    std::string pending;
    std::array<char, 65536> buffer;
    bool done = false;
    while (!done) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), kNoThrow);
      if (ec) break;
      Record(std::string(buffer.data(), n));
      pending.append(buffer.data(), n);
      while (!done) {
        std::optional<std::string> request = TakeRequest(pending);
        if (!request) break;
        done = co_await Answer(socket, script_(*request));
      }
    }
    socket.close();
    std::lock_guard lock(mutex_);
    --open_;
  }

  // Sends one reply; true when the script asked to close afterwards.
  net::awaitable<bool> Answer(tcp::socket& socket, Reply reply) {
    if (reply.delay > 0ms) {
      net::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(kNoThrow);
    }
    if (reply.byte_gap == 0ms) {
      co_await net::async_write(socket, net::buffer(reply.bytes), kNoThrow);
      co_return reply.close;
    }
    for (char byte : reply.bytes) {
      auto [ec, n] = co_await net::async_write(socket, net::buffer(&byte, 1), kNoThrow);
      if (ec) co_return true;
      net::steady_timer timer(io_, reply.byte_gap);
      co_await timer.async_wait(kNoThrow);
    }
    co_return reply.close;
  }

  void Record(std::string chunk) {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(chunk));
  }

  Script script_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  int accepted_ = 0;
  int open_ = 0;
  std::vector<std::string> reads_;
};

// A fake server and a client pointed at it; the client goes first when they are torn down.
struct Rig {
  explicit Rig(Script script) : server(std::move(script)), client(server.Address()) {}
  FakeServer server;
  IoLoop pool{4};  // the client side on four threads, so operations really run in parallel
  Client client;
};

Script AlwaysReply(std::string bytes, std::chrono::milliseconds delay = 0ms, bool close = false) {
  return [=](const std::string&) { return Reply{bytes, delay, close}; };
}

TEST(MemcacheFake, StoreLeavesInOneWriteAndReusesTheConnection) {
  Rig rig(AlwaysReply("STORED\r\n"));
  EXPECT_TRUE(rig.pool.Await(ProbeCache(rig.client)).ok);
  const std::string digest(32, 'd');
  EXPECT_TRUE(rig.pool.Await(rig.client.Add("hello", digest)).ok);
  // Largest value that still fits the 4096-byte write buffer with its line and CR LF.
  const std::string big(4096 - 18, 'v');
  EXPECT_TRUE(rig.pool.Await(rig.client.Set("k", big)).ok);

  const std::vector<std::string> expected = {
      "set cstor 0 0 9\r\nquillmark\r\n",
      "add hello 0 0 32\r\n" + digest + "\r\n",
      "set k 0 0 4078\r\n" + big + "\r\n",
  };
  EXPECT_EQ(expected.back().size(), 4096u);
  EXPECT_EQ(rig.server.Reads(), expected);  // one read per request: each left in one write
  EXPECT_EQ(rig.server.Accepted(), 1);
  EXPECT_EQ(rig.client.IdleCount(), 1u);
}

TEST(MemcacheFake, StoreReplyOutcomesAndConnectionFate) {
  const struct {
    std::string reply;
    std::string error;
    std::size_t idle_after;
  } cases[] = {
      {"NOT_STORED\r\n", "memcache: item not stored", 1},
      {"EXISTS\r\n", "memcache: compare-and-swap conflict", 1},
      {"NOT_FOUND\r\n", "memcache: cache miss", 1},
      {"ERROR\r\n", R"(memcache: unexpected response line from "add": "ERROR\r\n")", 0},
  };
  for (const auto& c : cases) {
    Rig rig(AlwaysReply(c.reply));
    const Status status = rig.pool.Await(rig.client.Add("k", "v"));
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(rig.client.IdleCount(), c.idle_after) << c.reply;
    if (c.idle_after == 0) {
      EXPECT_TRUE(Eventually([&] { return rig.server.Open() == 0; })) << "closed by the client";
    }
  }
}

// g++ 12 at -O2 and above reports the strings of this table's brace-initialised rows as maybe
// uninitialised, a known false positive of that compiler; the table itself is plain.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(MemcacheFake, LookupReplies) {
  const std::string big(10000, 'b');  // spans several fills of the read buffer
  const struct {
    Reply reply;
    std::string error;  // empty: a hit
    std::string value;
    std::uint32_t flags;
    std::uint64_t cas;
    std::size_t idle_after;
  } cases[] = {
      {{"END\r\n"}, "memcache: cache miss", "", 0, 0, 1},
      {{"VALUE k 3 5 77\r\nhello\r\nEND\r\n"}, "", "hello", 3, 77, 1},
      {{"VALUE k 0 5\r\nhello\r\nEND\r\n"}, "", "hello", 0, 0, 1},
      {{"VALUE k 0 4\r\na\r\nb\r\nEND\r\n"}, "", "a\r\nb", 0, 0, 1},
      {{"VALUE k 0 1\r\na\r\nVALUE k 0 1\r\nb\r\nEND\r\n"}, "", "b", 0, 0, 1},
      {{"VALUE k 0 10000 1\r\n" + big + "\r\nEND\r\n"}, "", big, 0, 1, 1},
      {{"VALUE k 0 3\r\nabcXY\r\nEND\r\n"}, "memcache: corrupt get result read", "", 0, 0, 0},
      {{"VALUE k 0 -1\r\n\r\nEND\r\n"}, "memcache: corrupt get result read", "", 0, 0, 0},
      {{"ERROR\r\n"}, R"(memcache: unexpected line in get response: "ERROR\r\n")", "", 0, 0, 0},
      {{"VALUE k 0 5\r\nhel", 0ms, true}, "read: End of file", "", 0, 0, 0},
      {{"", 0ms, true}, "read: End of file", "", 0, 0, 0},
      {{std::string(5000, 'x')}, "read: reply line longer than the read buffer", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(memcache::Quote(c.reply.bytes.substr(0, 40)));
    Rig rig([&](const std::string&) { return c.reply; });
    const LookupResult result = rig.pool.Await(rig.client.Gets("k"));
    EXPECT_EQ(result.status.ok, c.error.empty());
    EXPECT_EQ(result.status.error, c.error);
    EXPECT_EQ(result.value, c.value);
    EXPECT_EQ(result.flags, c.flags);
    EXPECT_EQ(result.cas, c.cas);
    EXPECT_EQ(rig.client.IdleCount(), c.idle_after);
    EXPECT_EQ(rig.server.Reads().at(0), "gets k\r\n");
  }
}

#pragma GCC diagnostic pop

TEST(MemcacheFake, SlowServerTimesOutAndLosesTheConnection) {
  Rig rig(AlwaysReply("END\r\n", 400ms));
  const auto start = Clock::now();
  const LookupResult result = rig.pool.Await(rig.client.Gets("k"));
  const auto took = Elapsed(start);
  EXPECT_EQ(result.status.error, memcache::kErrTimeout);
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 350ms) << "the deadline, not the server, ended the exchange";
  EXPECT_EQ(rig.client.IdleCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return rig.server.Open() == 0; }));
}

TEST(MemcacheFake, DeadlineCoversTheWholeExchange) {
  // Every gap between bytes is well under 100 ms, but the whole reply takes longer.
  Rig rig([](const std::string&) {
    return Reply{"VALUE k 0 1\r\nv\r\nEND\r\n", 0ms, false, 15ms};
  });
  const auto start = Clock::now();
  EXPECT_EQ(rig.pool.Await(rig.client.Gets("k")).status.error, memcache::kErrTimeout);
  EXPECT_LT(Elapsed(start), 250ms);
  EXPECT_EQ(rig.client.IdleCount(), 0u);
}

TEST(MemcacheFake, BurstLeavesAtMostTwoIdleConnections) {
  Rig rig(AlwaysReply("END\r\n", 40ms));
  std::vector<std::future<LookupResult>> lookups;
  for (int i = 0; i < 8; ++i) lookups.push_back(rig.pool.Start(rig.client.Gets("k")));
  for (auto& lookup : lookups) {
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(lookup.get().status.error, memcache::kErrCacheMiss);
  }
  EXPECT_GT(rig.server.Accepted(), 2) << "the lookups overlapped, so each opened a connection";
  EXPECT_EQ(rig.client.IdleCount(), 2u);
  EXPECT_TRUE(Eventually([&] { return rig.server.Open() == 2; }));
}

TEST(MemcacheFake, IdleConnectionServesAnotherThreadWhileItsOpenerIsBusy) {
  FakeServer server(AlwaysReply("VALUE k 0 2\r\nhi\r\nEND\r\n"));
  IoLoop opener;
  IoLoop other;
  Client client(server.Address());  // declared last: its idle sockets go before the loops
  // On a loaded machine the first exchange can miss its 100 ms and lose its connection; what
  // matters here is only that the opener's thread leaves one connection idle.
  for (int attempt = 0; attempt < 5 && client.IdleCount() == 0; ++attempt) {
    ASSERT_EQ(opener.Start(client.Gets("k")).wait_for(5s), std::future_status::ready);
  }
  ASSERT_EQ(client.IdleCount(), 1u);
  const int opened = server.Accepted();

  // The opener's thread is stuck for 1.5 s; a lookup on the other thread takes the idle
  // connection and must neither wait for that thread nor lose its 100 ms deadline to it.
  opener.Block(1500ms);
  const auto start = Clock::now();
  auto second = other.Start(client.Gets("k"));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  const auto took = Elapsed(start);
  const LookupResult result = second.get();
  EXPECT_TRUE(result.status.ok) << result.status.error;
  EXPECT_EQ(result.value, "hi");
  EXPECT_LT(took, 700ms) << "the lookup waited for the busy thread";
  EXPECT_EQ(server.Accepted(), opened) << "the idle connection was reused";
  EXPECT_EQ(client.IdleCount(), 1u);
}

TEST(MemcacheFake, IllegalKeyNeverReachesTheWire) {
  Rig rig(AlwaysReply("STORED\r\n"));
  // A lookup checks the key before it takes any connection.
  EXPECT_EQ(rig.pool.Await(rig.client.Gets("two words")).status.error, memcache::kErrMalformedKey);
  EXPECT_EQ(rig.server.Accepted(), 0);
  // A store takes a connection first, writes nothing on it and keeps it for the next operation.
  const Status status = rig.pool.Await(rig.client.Set(std::string(251, 'k'), "v"));
  EXPECT_EQ(status.error, memcache::kErrMalformedKey);
  EXPECT_EQ(rig.client.IdleCount(), 1u);
  EXPECT_TRUE(rig.pool.Await(rig.client.Add("ok", "v")).ok);
  EXPECT_EQ(rig.server.Accepted(), 1);
  const std::vector<std::string> expected = {"add ok 0 0 1\r\nv\r\n"};
  EXPECT_EQ(rig.server.Reads(), expected);
}

// ---- No server, refused connection ------------------------------------------------------------

TEST(MemcacheClient, UnresolvableHostMeansNoServer) {
  IoLoop pool{4};  // the client side on four threads, so operations really run in parallel
  const std::string address = "no.such.host.invalid:11211";
  Client client(address);
  EXPECT_FALSE(memcache::ResolveServer(address)) << "the client resolves its address this way";
  const std::string no_servers(memcache::kErrNoServers);
  EXPECT_EQ(pool.Await(ProbeCache(client)).error, no_servers);
  EXPECT_EQ(pool.Await(client.Add("k", "v")).error, no_servers);
  EXPECT_EQ(pool.Await(client.Gets("k")).status.error, no_servers);
  EXPECT_EQ(pool.Await(client.Gets("bad key")).status.error, memcache::kErrMalformedKey);
  // Without a cache every message takes the long delay.
  const auto start = Clock::now();
  pool.Await(CachedDelay(client, "msg", std::string(32, 'd'), Delays{1ms, 150ms}));
  EXPECT_GE(Elapsed(start), 150ms);
}

TEST(MemcacheClient, RefusedConnectGivesTheConnectError) {
  const unsigned short port = FreePort();
  IoLoop pool{4};  // the client side on four threads, so operations really run in parallel
  Client client("127.0.0.1:" + std::to_string(port));
  const Status status = pool.Await(client.Set("k", "v"));
  EXPECT_FALSE(status.ok);
  EXPECT_TRUE(status.error.starts_with("connect 127.0.0.1:" + std::to_string(port) + ": "))
      << status.error;
  EXPECT_EQ(client.IdleCount(), 0u);
}

TEST(MemcacheClient, ConnectTimeoutNamesTheAddress) {
  // A listener with a full accept queue leaves further connects unanswered.
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 3; ++i) {
    tcp::socket& filler = fillers.emplace_back(io);
    filler.open(tcp::v4());
    filler.non_blocking(true);
    const auto target = acceptor.local_endpoint();
    // A plain non-blocking connect: it returns at once whether or not the handshake finishes.
    (void)::connect(filler.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
  }
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  IoLoop pool{4};  // the client side on four threads, so operations really run in parallel
  Client client(address);
  const auto start = Clock::now();
  EXPECT_EQ(pool.Await(client.Gets("k")).status.error, "memcache: connect timeout to " + address);
  EXPECT_GE(Elapsed(start), 90ms);
  EXPECT_LT(Elapsed(start), 1000ms);
}

// ---- Real memcached ---------------------------------------------------------------------------

// Each test gets a fresh memcached on a free loopback port, or the one MEMCACHED_ADDR names.
class MemcacheReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* external = std::getenv("MEMCACHED_ADDR")) {
      address_ = external;
      external_ = true;
    } else {
      port_ = std::to_string(FreePort());
      address_ = "127.0.0.1:" + port_;
      ASSERT_TRUE(StartServer()) << "memcached did not start on " << address_;
    }
    client_.emplace(address_);
  }
  void TearDown() override { client_.reset(); }

  bool StartServer() { return process_.Start({"-l", "127.0.0.1", "-p", port_}, address_); }

  // Keys differ between runs, so a shared server's old entries do not turn misses into hits.
  std::string Key(const std::string& name) const {
    return name + "-" + std::to_string(getpid()) + "-" +
           std::to_string(Clock::now().time_since_epoch().count());
  }

  std::string address_;
  std::string port_;
  bool external_ = false;
  MemcachedProcess process_;
  IoLoop pool_{4};
  std::optional<Client> client_;
};

TEST_F(MemcacheReal, ProbeStoresTheProbeItem) {
  const Status status = pool_.Await(ProbeCache(*client_));
  ASSERT_TRUE(status.ok) << status.error;
  const LookupResult found = pool_.Await(client_->Gets("cstor"));
  EXPECT_TRUE(found.status.ok);
  EXPECT_EQ(found.value, "quillmark");
  EXPECT_EQ(found.flags, 0u);
  EXPECT_NE(found.cas, 0u);
}

TEST_F(MemcacheReal, MissAddHitAndSecondAdd) {
  const std::string key = Key("msg");
  const std::string digest = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(pool_.Await(client_->Gets(key)).status.error, memcache::kErrCacheMiss);
  EXPECT_TRUE(pool_.Await(client_->Add(key, digest)).ok);
  const LookupResult found = pool_.Await(client_->Gets(key));
  EXPECT_TRUE(found.status.ok) << found.status.error;
  EXPECT_EQ(found.value, digest);
  EXPECT_EQ(pool_.Await(client_->Add(key, "other")).error, memcache::kErrNotStored);
  EXPECT_EQ(client_->IdleCount(), 1u) << "one connection served all four in turn";
}

TEST_F(MemcacheReal, KeyLengthLimitAndValuesByteForByte) {
  std::string key250 = Key("k");
  key250.resize(250, 'x');
  // Separators and odd bytes inside, and large enough to leave in many writes.
  const std::string value = std::string("a\r\nEND\r\n\0\xff", 10) + std::string(100000, 'v');
  ASSERT_TRUE(pool_.Await(client_->Set(key250, value)).ok);
  const LookupResult found = pool_.Await(client_->Gets(key250));
  ASSERT_TRUE(found.status.ok) << found.status.error;
  EXPECT_EQ(found.value, value);
  const std::string key251 = key250 + "y";
  EXPECT_EQ(pool_.Await(client_->Set(key251, "v")).error, memcache::kErrMalformedKey);
  EXPECT_EQ(pool_.Await(client_->Gets(key251)).status.error, memcache::kErrMalformedKey);
}

TEST_F(MemcacheReal, CachedDelayLongFirstShortAfter) {
  const std::string key = Key("message");
  const std::string digest(32, 'a');
  const Delays delays{10ms, 300ms};
  auto start = Clock::now();
  pool_.Await(CachedDelay(*client_, key, digest, delays));
  EXPECT_GE(Elapsed(start), 300ms);
  EXPECT_EQ(pool_.Await(client_->Gets(key)).value, digest) << "the miss added the digest";
  start = Clock::now();
  pool_.Await(CachedDelay(*client_, key, "ignored", delays));
  const auto second = Elapsed(start);
  EXPECT_GE(second, 10ms);
  EXPECT_LT(second, 250ms);
  EXPECT_EQ(pool_.Await(client_->Gets(key)).value, digest) << "a hit adds nothing";
  // An illegal key is never cached, so it always waits long.
  start = Clock::now();
  pool_.Await(CachedDelay(*client_, "two words", digest, delays));
  EXPECT_GE(Elapsed(start), 300ms);
}

TEST_F(MemcacheReal, ManyConcurrentOperations) {
  const std::string prefix = Key("c");
  std::vector<std::future<Status>> adds;
  for (int i = 0; i < 40; ++i) {
    adds.push_back(pool_.Start(client_->Add(prefix + std::to_string(i % 20), "v")));
  }
  int stored = 0;
  for (auto& add : adds) {
    ASSERT_EQ(add.wait_for(5s), std::future_status::ready);
    const Status status = add.get();
    if (status.ok)
      ++stored;
    else
      EXPECT_EQ(status.error, memcache::kErrNotStored);
  }
  EXPECT_EQ(stored, 20) << "the server settles each race: one add per key stores";
  std::vector<std::future<LookupResult>> lookups;
  for (int i = 0; i < 20; ++i)
    lookups.push_back(pool_.Start(client_->Gets(prefix + std::to_string(i))));
  for (auto& lookup : lookups) EXPECT_TRUE(lookup.get().status.ok);
  EXPECT_LE(client_->IdleCount(), memcache::kMaxIdleConnections);
}

TEST_F(MemcacheReal, ServerLostThenBack) {
  if (external_) GTEST_SKIP() << "needs a server of its own to kill";
  ASSERT_TRUE(pool_.Await(client_->Set("before", "v")).ok);
  ASSERT_EQ(client_->IdleCount(), 1u);
  process_.Stop();
  // The idle connection fails at its use and is closed; nothing is retried.
  EXPECT_FALSE(pool_.Await(client_->Gets("before")).status.ok);
  EXPECT_EQ(client_->IdleCount(), 0u);
  const Status refused = pool_.Await(client_->Add("k", "v"));
  EXPECT_TRUE(refused.error.starts_with("connect " + address_ + ": ")) << refused.error;
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(pool_.Await(client_->Set("after", "v")).ok);
  EXPECT_EQ(pool_.Await(client_->Gets("before")).status.error, memcache::kErrCacheMiss);
}

TEST(MemcacheUnixSocket, StoreAndLookUp) {
  const std::string path = "/tmp/memcache_test." + std::to_string(getpid()) + ".sock";
  MemcachedProcess process;
  ASSERT_TRUE(process.Start({"-s", path}, path));
  IoLoop pool{4};  // the client side on four threads, so operations really run in parallel
  Client client(path);
  const std::optional<memcache::ServerAddress> server = memcache::ResolveServer(path);
  ASSERT_TRUE(server) << "the client resolves its address this way";
  EXPECT_EQ(server->text, path);
  EXPECT_FALSE(server->tcp);
  EXPECT_TRUE(pool.Await(client.Set("k", "over unix")).ok);
  EXPECT_EQ(pool.Await(client.Gets("k")).value, "over unix");
  process.Stop();
  std::remove(path.c_str());
}

}  // namespace
