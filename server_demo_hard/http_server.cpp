#include "http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "response.hpp"
#include "router.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The request line and header block may take 1 MiB plus 4 KiB; larger is refused with 431.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// A body that no handler reads is drained up to this size to keep the connection; beyond it the
// connection is closed instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// Keep-alive probe period for every accepted connection.
constexpr int kKeepAliveSeconds = 180;
// Bytes asked of the socket per read: kFirstRead while the read buffer is empty or small, then
// twice its capacity, up to kReadChunk, so a large body is still read in large pieces. Starting
// small matters on keep-alive connections, where the buffer is freed after every request: the
// allocator hands a freed block of 64 KiB back to the system at once (the next request faults
// its pages in again), while 1 KiB blocks stay in its per-thread cache. Most requests fit in one.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// After a reply that closes the connection, what the client may still be sending is read and
// dropped for this long (or up to kLingerBytes) before the socket closes. Closing with unread
// data makes the kernel reset the connection, and the client could lose the reply (a 413 sent
// while the client is still uploading, say).
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

// A request parser whose header container never overflows. The container stores a field name or
// value of at most 65533 bytes (16-bit offsets, less the separators) and throws beyond that,
// although a single header field, or a trailer field, may be longer. The service looks only at the
// presence of "Host" and at a short "Expect" token, and the parser reads the framing fields itself,
// so a longer field is kept cut short: no decision changes.
template <class Body>
class RequestParser final : public http::request_parser<Body> {
 public:
  using http::request_parser<Body>::parser;  // also the take-over from another body type

  // The base part, for the parser of the body to take over.
  http::request_parser<Body>&& Release() { return std::move(*this); }

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code&) override {
    constexpr std::size_t kMaxStored = 65533;
    this->get().insert(name, name_string.substr(0, kMaxStored), value.substr(0, kMaxStored));
  }
};

using HeadParser = RequestParser<http::empty_body>;
using BodyParser = RequestParser<http::string_body>;

// The parts of a request the reply depends on, kept after its parser is gone.
struct RequestInfo {
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;           // HEAD: headers only
  bool want_continue = false;  // HTTP/1.1 with a body and "Expect: 100-continue"
};

// Watches the raw header block as the parser takes it. The parser may take the request line
// before all the fields have come in, so the block arrives in one or two pieces.
struct HeaderScan {
  std::size_t bytes = 0;
  bool after_lf = false;  // the last piece ended a line

  // The error of the block so far: larger than the limit (the parser bounds the request line and
  // the fields each on their own, not the two together), or a line that starts with a space or
  // tab. Such a line continues the one before it (obsolete folding); parsers on the way to this
  // server may unfold it or not and then disagree on the fields, which is one way to hide a
  // request inside another.
  boost::system::error_code Add(std::string_view piece) {
    bytes += piece.size();
    if (bytes > kHeaderLimit) return http::error::header_limit;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const bool line_start = i == 0 ? after_lf : piece[i - 1] == '\n';
      if (line_start && (piece[i] == ' ' || piece[i] == '\t')) return http::error::bad_field;
    }
    if (!piece.empty()) after_lf = piece.back() == '\n';
    return {};
  }
};

// Framing that another parser on the path could read differently. Only a bare "chunked" coding on
// HTTP/1.1 is accepted: with any other coding, or a "chunked" that is not the last one, the body
// length is not known for sure, and HTTP/1.0 has no chunked coding at all. The parser itself
// already refuses "Content-Length" beside "Transfer-Encoding" and differing lengths. "Host" is
// refused when repeated, since proxies may pick different copies.
bool AmbiguousFraming(const HeadParser& parser) {
  const auto& req = parser.get();
  if (req.count(http::field::host) > 1) return true;
  const auto codings = req.count(http::field::transfer_encoding);
  if (codings == 0) return false;
  if (codings > 1 || req.version() < 11 || !parser.chunked()) return true;
  std::string_view value = req.find(http::field::transfer_encoding)->value();
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return !beast::iequals(value, "chunked");
}

}  // namespace

namespace {

// One client connection: reads requests one after another, routes each, runs its handler and
// writes the reply. While a message waits for its slot, the connection holds only its socket, an
// empty read buffer and the message itself.
class Connection final : public RequestBody {
 public:
  Connection(tcp::socket sock, const ServiceContext& ctx, limitHandler& root)
      : sock_(std::move(sock)), ctx_(ctx), root_(root) {}

  // The whole life of a connection, in one coroutine frame that owns the connection.
  static asio::awaitable<void> Serve(tcp::socket sock, const ServiceContext& ctx,
                                     limitHandler& root);
  asio::awaitable<BodyResult> ReadAll() override;

 private:
  asio::awaitable<std::optional<Reply>> ReadHead();
  template <class Parser>
  asio::awaitable<boost::system::error_code> Feed(Parser& parser, bool header);
  template <class Parser>
  boost::system::error_code Put(Parser& parser, bool header);
  Reply Answer(RouteDecision route);
  asio::awaitable<bool> Drain();
  asio::awaitable<bool> Write(Reply reply, std::string location);
  asio::awaitable<void> LingerClose();
  asio::awaitable<void> DiscardInput();
  void ReleaseBuffer();

  tcp::socket sock_;
  const ServiceContext& ctx_;
  limitHandler& root_;
  beast::flat_buffer buf_;            // bytes read but not yet parsed (pipelined requests)
  std::unique_ptr<HeadParser> head_;  // the current request until its body is read
  HeaderScan scan_;                   // the raw header block of the current request
  RequestInfo info_;                  // the current request, for its reply
  std::string location_;              // Location of a redirect
};

// Every coroutine frame on the road of a message stays allocated while the message waits for its
// slot, so the road is kept short: the handler of "/" is awaited from here directly.
asio::awaitable<void> Connection::Serve(tcp::socket sock, const ServiceContext& ctx,
                                        limitHandler& root) {
  Connection c(std::move(sock), ctx, root);
  for (;;) {
    std::optional<Reply> refused = co_await c.ReadHead();
    if (!c.head_ && !refused) co_return;  // the client closed the connection between requests
    // Kept as plain statements: g++ 12 miscompiles co_await inside a conditional expression.
    Reply reply;
    if (refused) {
      reply = std::move(*refused);
    } else {
      const auto& req = c.head_->get();
      RouteDecision route = Route(req.method_string(), req.target());
      if (route.kind == RouteKind::Root) {
        reply = co_await root.ServeHTTP(c);
      } else {
        reply = c.Answer(std::move(route));
      }
    }
    if (!reply.close && c.head_ && !c.head_->is_done()) {
      const bool drained = co_await c.Drain();
      reply.close = !drained;
    }
    c.head_.reset();
    const bool keep = co_await c.Write(std::move(reply), std::move(c.location_));
    if (!keep) co_return;
    c.location_.clear();
    c.ReleaseBuffer();
  }
}

// Reads the request line and headers. Returns a reply when the request is refused before routing
// (no head_ then), nothing with head_ set for a request to route, nothing without head_ at the end.
asio::awaitable<std::optional<Reply>> Connection::ReadHead() {
  head_ = std::make_unique<HeadParser>();
  scan_ = HeaderScan{};
  head_->header_limit(kHeaderLimit);
  head_->body_limit(boost::none);  // checked when the body is read, against the setting
  head_->eager(false);             // stop after the header block
  const boost::system::error_code ec = co_await Feed(*head_, true);
  if (ec) {
    const bool started = head_->got_some();
    head_.reset();
    info_ = RequestInfo{};
    if (!started) co_return std::nullopt;
    if (ec == http::error::header_limit) {
      co_return ErrorReply(431, "431 Request Header Fields Too Large", true);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return std::nullopt;
    co_return ErrorReply(400, "400 Bad Request", true);
  }
  const auto& req = head_->get();
  info_.version = req.version();
  info_.keep_alive = req.keep_alive();
  info_.head = req.method() == http::verb::head;
  info_.want_continue = false;
  if (AmbiguousFraming(*head_)) {
    head_.reset();
    co_return ErrorReply(400, "400 Bad Request: ambiguous message framing", true);
  }
  if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
    head_.reset();
    co_return ErrorReply(400, "400 Bad Request: missing required Host header", true);
  }
  if (auto expect = req.find(http::field::expect); expect != req.end()) {
    if (!beast::iequals(expect->value(), "100-continue")) {
      head_.reset();
      co_return ErrorReply(417, "417 Expectation Failed", true);
    }
    info_.want_continue = req.version() >= 11 && !head_->is_done();
  }
  co_return std::nullopt;
}

// Parses from buf_, reading more from the socket as needed, until the parser has the whole header
// block (`header`) or the whole message, or fails. The parser runs here rather than inside a
// composed read, so that its exceptions stay on this connection and the raw header block can be
// checked before its bytes leave the buffer.
template <class Parser>
asio::awaitable<boost::system::error_code> Connection::Feed(Parser& parser, bool header) {
  for (;;) {
    if (header ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
    boost::system::error_code ec = http::error::need_more;
    if (buf_.size() != 0) ec = Put(parser, header);
    if (ec == http::error::need_more) {
      const std::size_t want = std::clamp(buf_.capacity() * 2, kFirstRead, kReadChunk);
      auto [read_ec, n] = co_await sock_.async_read_some(buf_.prepare(want), kUseTuple);
      buf_.commit(n);
      if (read_ec != asio::error::eof) {
        ec = read_ec;
      } else if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);  // an error unless the message may end with the connection
      }
    }
    if (ec) co_return ec;
  }
}

// Feeds the buffered bytes to `parser` and drops what it took; need_more when it took nothing.
// The header parser takes nothing until the whole block is there, then the request line and the
// fields (in one or two steps), and stops at the end of the block.
template <class Parser>
boost::system::error_code Connection::Put(Parser& parser, bool header) {
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(buf_.data(), ec);
  } catch (const std::exception&) {
    return make_error_code(boost::system::errc::not_enough_memory);  // all it may still throw
  }
  if (header && (!ec || ec == http::error::need_more)) {
    const std::string_view piece(static_cast<const char*>(buf_.data().data()), used);
    if (auto scan_ec = scan_.Add(piece)) ec = scan_ec;
  }
  buf_.consume(used);
  if (!ec && used == 0) ec = http::error::need_more;
  return ec;
}

// The reply of every route but "/": none of them waits.
Reply Connection::Answer(RouteDecision route) {
  switch (route.kind) {
    case RouteKind::Health:
      return healthCheckHandler(ctx_);
    case RouteKind::Redirect:
      location_ = std::move(route.location);
      return Reply{301, {}};
    case RouteKind::NotFound:
      return ErrorReply(404, "404 page not found");
    case RouteKind::OptionsStar:
      return Reply{200, {}};
    case RouteKind::BadStar:
      return Reply{400, {}, false, true};
    case RouteKind::Root:
    case RouteKind::BadTarget:
      break;
  }
  return ErrorReply(400, "400 Bad Request", true);
}

asio::awaitable<BodyResult> Connection::ReadAll() {
  BodyResult result;
  if (!head_) co_return result;
  const std::uint64_t limit = static_cast<std::uint64_t>(ctx_.config.Default.Max_body_size);
  if (auto length = head_->content_length(); length && *length > limit) {
    result.status = BodyResult::Status::TooLarge;
    co_return result;
  }
  if (info_.want_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(sock_, asio::buffer(kContinue), kUseTuple);
    info_.want_continue = false;
  }
  BodyParser parser(head_->Release());
  head_.reset();
  parser.body_limit(limit);
  parser.eager(true);
  const boost::system::error_code ec = co_await Feed(parser, false);
  if (ec == http::error::body_limit) {
    result.status = BodyResult::Status::TooLarge;
  } else if (ec) {
    result.status = BodyResult::Status::Broken;
  } else {
    result.bytes = std::move(parser.get().body());
  }
  ReleaseBuffer();
  co_return result;
}

// Reads and drops a body that no handler read, so the next request on the connection parses.
// False when the connection must close instead (too large, broken, or awaiting 100-continue).
asio::awaitable<bool> Connection::Drain() {
  if (info_.want_continue) co_return false;
  // A body announced beyond the limit is not read at all: the body parser would reserve the
  // announced size up front.
  if (auto length = head_->content_length(); length && *length > kDrainLimit) co_return false;
  BodyParser parser(head_->Release());
  head_.reset();
  parser.body_limit(kDrainLimit);
  parser.eager(true);
  const boost::system::error_code ec = co_await Feed(parser, false);
  co_return !ec;
}

asio::awaitable<bool> Connection::Write(Reply reply, std::string location) {
  const bool keep = info_.keep_alive && !reply.close;
  ResponseHead fields;
  fields.status = reply.status;
  fields.version = info_.version;
  fields.date = HttpDate();
  fields.plain_text = reply.error || !reply.body.empty();
  fields.nosniff = reply.error;
  fields.location = location;
  fields.content_length = reply.body.size();
  fields.keep_alive = keep;
  const std::string head = FormatResponseHead(fields);
  if (info_.head) reply.body.clear();  // a reply to HEAD is its head alone
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(reply.body)};
  auto [ec, written] = co_await asio::async_write(sock_, out, kUseTuple);
  if (ec) co_return false;
  if (!keep) co_await LingerClose();
  co_return keep;
}

asio::awaitable<void> Connection::LingerClose() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock_.get_executor(), kLingerTime);
  co_await (DiscardInput() || timer.async_wait(kUseTuple));
}

asio::awaitable<void> Connection::DiscardInput() {
  buf_.clear();
  buf_.shrink_to_fit();
  std::array<char, 4096> scratch;
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) co_return;
    total += n;
  }
}

void Connection::ReleaseBuffer() {
  // An idle or waiting connection should not keep a large read buffer alive.
  if (buf_.size() == 0) buf_.shrink_to_fit();
}

}  // namespace

namespace {

// Accept failures that pass with time (descriptor or memory exhaustion, a connection reset
// before it was accepted): serving goes on after a pause.
bool IsTemporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

void SetKeepAlive(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = sock.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

// Splits "host:port" at the last colon; a bracketed host loses its brackets.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const ServiceContext& ctx, limitHandler& root)
    : io_(io), ctx_(ctx), root_(root), acceptor_(io) {}

std::string HttpServer::Listen(const std::string& listen_addr) {
  listen_addr_ = listen_addr;
  const std::string prefix = "listen tcp " + listen_addr + ": ";
  std::string host, port;
  if (!SplitHostPort(listen_addr, host, port)) return prefix + "missing port in address";
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec || results.empty()) return prefix + (ec ? ec.message() : "no address");
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (host.empty()) endpoint = tcp::endpoint(tcp::v6(), endpoint.port());
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return prefix + "socket: " + ec.message();
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return prefix + "bind: " + ec.message();
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return prefix + "listen: " + ec.message();
  return {};
}

// The listening socket once more, for an accept loop on another io_context: each loop waits on
// its own descriptor, and the kernel hands every new connection to one of them.
std::string HttpServer::Share(tcp::acceptor& acceptor) {
  const int fd = ::dup(acceptor_.native_handle());
  boost::system::error_code ec;
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.assign(acceptor_.local_endpoint().protocol(), fd, ec);
  if (ec && fd >= 0) ::close(fd);
  return ec ? "accept tcp " + listen_addr_ + ": " + ec.message() : std::string();
}

// Back off so a descriptor shortage does not turn into a busy loop: 5 ms, doubling with each
// further failure (of any accept loop) up to 1 s, reset by the next successful accept.
std::chrono::milliseconds HttpServer::NextPause() {
  std::int64_t pause = pause_ms_.load();
  std::int64_t next;
  do {
    next = pause == 0 ? 5 : std::min<std::int64_t>(pause * 2, 1000);
  } while (!pause_ms_.compare_exchange_weak(pause, next));
  return std::chrono::milliseconds(next);
}

asio::awaitable<std::string> HttpServer::Serve(asio::io_context& io) {
  // The first io_context accepts on the listening socket itself, every other on a copy of it.
  tcp::acceptor shared(io);
  const bool first = &io == &io_;
  if (!first) {
    if (std::string error = Share(shared); !error.empty()) co_return error;
  }
  tcp::acceptor& acceptor = first ? acceptor_ : shared;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      if (!IsTemporary(ec)) co_return "accept tcp " + listen_addr_ + ": " + ec.message();
      const std::chrono::milliseconds pause = NextPause();
      co_await DefaultLogger().AsyncPrintf("http: accept error: " + ec.message() +
                                           "; retrying in " + std::to_string(pause.count()) + "ms");
      asio::steady_timer timer(io, pause);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    pause_ms_.store(0);
    SetKeepAlive(sock);
    // A failure on one connection (an exception out of its coroutine) ends it alone.
    asio::co_spawn(io, Connection::Serve(std::move(sock), ctx_, root_), [](std::exception_ptr) {});
  }
}
