// Request heads and bodies from the socket on Beast's parser, with every framing rule.
#include "request_reader.hpp"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <type_traits>

#include "deadline.hpp"
#include "linger.hpp"
#include "no_throw.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Bytes asked of the socket per read: kFirstRead while the read buffer is empty or small, then
// twice its capacity, up to kReadChunk, so a large body is still read in large pieces. Starting
// small matters on keep-alive connections, where the buffer is freed after every request: the
// allocator hands a freed block of 64 KiB back to the system at once (the next request faults
// its pages in again), while 1 KiB blocks stay in its per-thread cache. Most requests fit in one.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// What Feed returns when the byte budget cannot spare the bytes the next read needs.
const boost::system::error_code kOverBudget = make_error_code(boost::system::errc::no_buffer_space);
// What Feed returns when the client took longer to send than its limit allows.
const boost::system::error_code kTimedOut = make_error_code(boost::system::errc::timed_out);

// A request parser whose header container never overflows. The container stores a field name or
// value of at most 65533 bytes (16-bit offsets, less the separators) and throws beyond that,
// although a single header field, or a trailer field, may be longer. The service looks only at the
// presence of "Host" and at a short "Expect" token, and the parser reads the framing fields itself,
// so a longer field is kept cut short: no decision changes.
template <class Body>
class CuttingParser : public http::request_parser<Body> {
 public:
  using http::request_parser<Body>::parser;  // also the take-over from another body type

  // The base part, for the parser of the body to take over.
  http::request_parser<Body>&& Release() { return std::move(*this); }

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code&) final {
    constexpr std::size_t kMaxStored = 65533;
    this->get().insert(name, name_string.substr(0, kMaxStored), value.substr(0, kMaxStored));
  }
};

// A body in a string that grows as its bytes arrive, never ahead of them. Beast's string body
// reserves a whole announced Content-Length as its parsing begins, which would let a client make
// the service allocate what it never sends. Growth doubles, up to the announced length, and a fresh
// block is made each time: the standard string's own reserve may round the last step up to twice
// the old capacity.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      length_ = length ? *length : 0;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      if (size + extra > body_.capacity()) Grow(NextCapacity(body_, size + extra, length_));
      body_.resize(size + extra);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + size, extra), buffers);
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    void Grow(std::size_t capacity) {
      std::string grown;
      grown.reserve(capacity);
      grown.append(body_);
      body_.swap(grown);
    }

    value_type& body_;
    std::uint64_t length_ = 0;  // announced; 0 when not known
  };

  // The capacity a body of `text` grows to for `want` bytes in all, with `length` announced.
  static std::size_t NextCapacity(const std::string& text, std::size_t want, std::uint64_t length) {
    const std::size_t doubled = std::max(want, 2 * text.capacity());
    return length >= want ? static_cast<std::size_t>(std::min<std::uint64_t>(doubled, length))
                          : doubled;
  }
};

using BodyParser = CuttingParser<GrowingBody>;

}  // namespace

class RequestReader::HeadParser final : public CuttingParser<http::empty_body> {
 public:
  using CuttingParser<http::empty_body>::CuttingParser;
};

namespace {

// Framing that another parser on the path could read differently. Only a bare "chunked" coding on
// HTTP/1.1 is accepted: with any other coding, or a "chunked" that is not the last one, the body
// length is not known for sure, and HTTP/1.0 has no chunked coding at all. The parser itself
// already refuses "Content-Length" beside "Transfer-Encoding" and differing lengths. "Host" is
// refused when repeated, since proxies may pick different copies.
bool AmbiguousFraming(const http::request_parser<http::empty_body>& parser) {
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

// What time limits need, kept apart so a reader without limits holds one pointer for them.
struct RequestReader::Clock {
  Clock(const asio::any_io_executor& executor, const ReadLimits& l) : timer(executor), limits(l) {}
  asio::steady_timer timer;  // races each read that has a deadline
  const ReadLimits& limits;
  // The accept (first request), the start of the wait for a next request, then its first byte.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

RequestReader::RequestReader(asio::ip::tcp::socket& socket, ByteBudget* budget,
                             const ReadLimits* limits, const ByteBudget::Owner* owner)
    : socket_(socket),
      stake_(budget, owner),
      clock_(limits ? std::make_unique<Clock>(socket.get_executor(), *limits) : nullptr) {}

RequestReader::~RequestReader() = default;

std::string_view RequestReader::method() const {
  return head_ ? std::string_view(head_->get().method_string()) : std::string_view();
}

std::string_view RequestReader::target() const {
  return head_ ? std::string_view(head_->get().target()) : std::string_view();
}

asio::awaitable<RequestReader::Head> RequestReader::ReadHead() {
  head_ = std::make_unique<HeadParser>();
  header_bytes_ = 0;
  after_lf_ = false;
  want_continue_ = false;
  body_failed_ = false;
  head_began_ = false;
  if (clock_ && !first_request_) clock_->since = std::chrono::steady_clock::now();
  head_->header_limit(kHeaderLimit);
  head_->body_limit(boost::none);  // checked when the body is read, against the caller's limit
  head_->eager(false);             // stop after the header block
  const boost::system::error_code ec = co_await Feed(*head_, true);
  if (ec) {
    // The service ends the wait of its own accord (an idle limit, a drain): the close is staged, so
    // a request on its way meets an orderly end, never a reset.
    if (std::optional<Head> ended = Ended(ec, head_->got_some())) co_return *ended;
    const std::size_t dropped = co_await LingerClose(socket_);
    co_return Head{dropped == 0 ? Head::Kind::Closed : Head::Kind::Dropped};
  }
  const auto& req = head_->get();
  version_ = static_cast<std::uint8_t>(req.version());
  keep_alive_ = req.keep_alive();
  head_only_ = req.method() == http::verb::head;
  if (std::optional<Refusal> why = CheckHead()) {
    head_.reset();
    co_return Head{Head::Kind::Refused, *why};
  }
  co_return Head{Head::Kind::Request};
}

// What a head that did not come whole means for the connection; nothing when the service ended the
// wait itself (an idle limit, a drain), so the close is to be staged.
std::optional<RequestReader::Head> RequestReader::Ended(const boost::system::error_code& ec,
                                                        bool started) {
  head_.reset();
  version_ = 11;
  keep_alive_ = false;
  head_only_ = false;
  if (evicted_) return Head{};
  if (ec == kOverBudget) return Head{Head::Kind::Refused, Refusal::OverBudget};
  // A head that timed out with nothing come is a connection left idle: closed without a word, and
  // staged, since a request may be on its way; so is one a drain ends.
  if (ec == kTimedOut && head_began_) return Head{Head::Kind::Refused, Refusal::TimedOut};
  if (ec == kTimedOut || ec == asio::error::operation_aborted) return std::nullopt;
  if (!started || ec == http::error::end_of_stream || ec == asio::error::eof) return Head{};
  const Refusal why =
      ec == http::error::header_limit ? Refusal::HeaderTooLarge : Refusal::Malformed;
  return Head{Head::Kind::Refused, why};
}

// The rules a complete header block must meet before the request is routed.
std::optional<Refusal> RequestReader::CheckHead() {
  const auto& req = head_->get();
  if (AmbiguousFraming(*head_)) return Refusal::AmbiguousFraming;
  if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
    return Refusal::MissingHost;
  }
  if (auto expect = req.find(http::field::expect); expect != req.end()) {
    if (!beast::iequals(expect->value(), "100-continue")) return Refusal::UnknownExpectation;
    want_continue_ = req.version() >= 11 && !head_->is_done();
  }
  return std::nullopt;
}

asio::awaitable<Body> RequestReader::ReadBody(std::uint64_t limit) {
  Body body;
  if (!head_) co_return body;
  // An announced length is charged as its bytes arrive, not before: announcing costs the client
  // nothing, so it may not cost the service either.
  if (auto length = head_->content_length(); length && *length > limit) {
    body.status = Body::Status::TooLarge;
    body_failed_ = true;
    co_return body;
  }
  if (want_continue_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
    want_continue_ = false;
  }
  BodyParser parser(head_->Release());
  head_.reset();
  parser.body_limit(limit);
  parser.eager(true);
  const boost::system::error_code ec = co_await Feed(parser, false);
  if (ec == http::error::body_limit) {
    body.status = Body::Status::TooLarge;
  } else if (ec == kOverBudget) {
    body.status = Body::Status::OverBudget;
  } else if (ec == kTimedOut) {
    body.status = Body::Status::TimedOut;
  } else if (ec) {
    body.status = Body::Status::Broken;
  } else {
    body.bytes = std::move(parser.get().body());
    body.charge = stake_.Split(body.bytes.capacity());
  }
  body_failed_ = body.status != Body::Status::Ok;
  ReleaseBuffer();
  co_return body;
}

asio::awaitable<bool> RequestReader::DiscardBody() {
  if (body_failed_) co_return false;
  if (!head_ || head_->is_done()) co_return true;
  if (want_continue_) co_return false;
  // A body announced beyond the limit is not read at all: the body parser would reserve the
  // announced size up front.
  if (auto length = head_->content_length(); length && *length > kDiscardLimit) co_return false;
  BodyParser parser(head_->Release());
  head_.reset();
  parser.body_limit(kDiscardLimit);
  parser.eager(true);
  const boost::system::error_code ec = co_await Feed(parser, false);
  ChargeBuffer();  // the discarded bytes go with the parser
  co_return !ec;
}

bool RequestReader::Idle() const {
  return head_ && !head_->got_some() && buf_.size() == 0;
}

bool RequestReader::InHead() const {
  return head_ && !head_->is_header_done() && !Idle();
}

// Bytes the kernel holds but the reader has not taken are a request on its way: not quiet.
bool RequestReader::Quiet(bool in_head) const {
  boost::system::error_code ec;
  return (in_head ? InHead() : Idle()) && socket_.available(ec) == 0;
}

bool RequestReader::CloseIfIdle() {
  if (!Quiet(false)) return false;
  boost::system::error_code ec;
  socket_.cancel(ec);
  return true;
}

bool RequestReader::Evict(bool heads) {
  if (!Quiet(heads)) return false;
  evicted_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  return true;
}

void RequestReader::CancelIfCut() {
  if (!stake_.Cut()) return;
  boost::system::error_code ec;
  socket_.cancel(ec);
}

void RequestReader::Finish() {
  head_.reset();
  first_request_ = false;
  ReleaseBuffer();
}

// Parses from buf_, reading more from the socket as needed, until the parser has the whole header
// block (`header`) or the whole message, or fails. The parser runs here rather than inside a
// composed read, so that its exceptions stay on this connection and the raw header block can be
// checked before its bytes leave the buffer.
template <class Parser>
asio::awaitable<boost::system::error_code> RequestReader::Feed(Parser& parser, bool header) {
  for (;;) {
    if (header ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
    boost::system::error_code ec = http::error::need_more;
    if (buf_.size() != 0) ec = Put(parser, header);
    if (ec == http::error::need_more) {
      const std::size_t want = std::clamp(buf_.capacity() * 2, kFirstRead, kReadChunk);
      if (!Afford(parser, want)) co_return kOverBudget;
      auto [read_ec, n] = co_await ReadSome(want, ReadDeadline(header));
      buf_.commit(n);
      if (stake_.Cut()) co_return kOverBudget;
      if (n != 0) stake_.Progressed();
      if (header && n != 0 && !head_began_) {
        head_began_ = true;
        if (clock_ && !first_request_) clock_->since = std::chrono::steady_clock::now();
      }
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
boost::system::error_code RequestReader::Put(Parser& parser, bool header) {
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(buf_.data(), ec);
  } catch (const std::exception&) {
    return make_error_code(boost::system::errc::not_enough_memory);  // all it may still throw
  }
  if (header && (!ec || ec == http::error::need_more)) {
    const std::string_view piece(static_cast<const char*>(buf_.data().data()), used);
    if (auto scan_ec = ScanHeader(piece)) ec = scan_ec;
  }
  buf_.consume(used);
  if (!ec && used == 0) ec = http::error::need_more;
  return ec;
}

// Watches the raw header block as the parser takes it, in one or two pieces (the parser may take
// the request line before all the fields have come in). The error of the block so far: larger than
// the limit (the parser bounds the request line and the fields each on their own, not the two
// together), or a line that starts with a space or tab. Such a line continues the one before it
// (obsolete folding); parsers on the way to this server may unfold it or not and then disagree on
// the fields, which is one way to hide a request inside another.
boost::system::error_code RequestReader::ScanHeader(std::string_view piece) {
  if (piece.size() > kHeaderLimit - header_bytes_) return http::error::header_limit;
  header_bytes_ += static_cast<std::uint32_t>(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const bool line_start = i == 0 ? after_lf_ : piece[i - 1] == '\n';
    if (line_start && (piece[i] == ' ' || piece[i] == '\t')) return http::error::bad_field;
  }
  if (!piece.empty()) after_lf_ = piece.back() == '\n';
  return {};
}

// When the next read must have brought something: the head's limit once a byte of it has come
// (or from the accept for a connection's first request), the idle limit before that, and the body's
// limit from now for a body.
std::optional<std::chrono::steady_clock::time_point> RequestReader::ReadDeadline(bool header) {
  using SteadyClock = std::chrono::steady_clock;
  constexpr auto kNone = SteadyClock::duration::zero();
  if (!clock_) return std::nullopt;
  const ReadLimits& limits = clock_->limits;
  if (!header) {
    if (limits.body == kNone) return std::nullopt;
    return SteadyClock::now() + limits.body;
  }
  if (head_began_ || buf_.size() != 0 || first_request_) {
    if (!head_began_ && buf_.size() != 0) {
      head_began_ = true;  // a pipelined head: it began when the last one ended
      if (!first_request_) clock_->since = SteadyClock::now();
    }
    if (limits.header == kNone) return std::nullopt;
    return clock_->since + limits.header;
  }
  if (limits.idle == kNone) return std::nullopt;
  return clock_->since + limits.idle;
}

// One read of at most `want` bytes into the buffer, raced against `deadline` when there is one. A
// read that loses the race brings nothing, and the outcome is kTimedOut.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> RequestReader::ReadSome(
    std::size_t want, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    auto [ec, n] = co_await socket_.async_read_some(buf_.prepare(want), kNoThrow);
    co_return std::pair{ec, n};
  }
  clock_->timer.expires_at(*deadline);
  auto [first, read_ec, n] =
      co_await Within(clock_->timer, socket_.async_read_some(buf_.prepare(want), asio::deferred));
  if (first == First::Timer && n == 0) {
    // Bytes that came just as the limit ran out were sent in time: they are read, not dropped.
    boost::system::error_code ec;
    if (socket_.available(ec) == 0 || evicted_ || stake_.Cut()) {
      co_return std::pair{kTimedOut, std::size_t{0}};
    }
    auto [late_ec, late] = co_await socket_.async_read_some(buf_.prepare(want), kNoThrow);
    co_return std::pair{late_ec, late};
  }
  co_return std::pair{read_ec, n};
}

// Charges what the next read of `want` bytes will hold: the read buffer as flat_buffer will grow
// it, and for a body the string it goes into, as it will grow once those bytes are parsed.
template <class Parser>
bool RequestReader::Afford(const Parser& parser, std::size_t want) {
  const std::size_t size = buf_.size();
  const std::size_t capacity = buf_.capacity();
  const std::size_t buffer = want <= capacity - size ? capacity : std::max(2 * size, size + want);
  std::uint64_t body = 0;
  if constexpr (std::is_same_v<Parser, BodyParser>) {
    const std::string& text = parser.get().body();
    const std::size_t incoming = size + want;
    const std::uint64_t length = parser.content_length().value_or(0);
    body = text.capacity() - text.size() >= incoming
               ? text.capacity()
               : GrowingBody::NextCapacity(text, text.size() + incoming, length);
  }
  return stake_.Resize(buffer + body);
}

void RequestReader::ReleaseBuffer() {
  if (buf_.size() == 0) buf_.shrink_to_fit();
  ChargeBuffer();
}

// Only the read buffer is held once no body is being read; shrinking always succeeds.
void RequestReader::ChargeBuffer() {
  (void)stake_.Resize(buf_.capacity());
}
