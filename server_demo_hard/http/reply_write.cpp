// The reply's head, one gather write with a stall limit, and the close that follows it.
#include "reply_write.hpp"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <string>

#include "deadline.hpp"
#include "linger.hpp"
#include "no_throw.hpp"
#include "response.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Whether the client may still be sending when the connection ends. A client that asked to close
// sends nothing after its request, so when the service did not cut the request short (reply.close)
// and nothing more has come in, the socket closes at once: no shutdown and no wait for the client's
// end, three system calls and a wake-up fewer per connection.
bool MaySendMore(tcp::socket& socket, const RequestReader& request, const Reply& reply) {
  if (reply.close || request.HasBufferedInput()) return true;
  boost::system::error_code ec;
  const std::size_t unread = socket.available(ec);
  return ec || unread != 0;
}

// Writes `out` whole, giving up when a write makes no progress for `limit` (zero: no limit).
asio::awaitable<boost::system::error_code> WriteWithin(tcp::socket& socket,
                                                       const std::array<asio::const_buffer, 2>& out,
                                                       std::chrono::steady_clock::duration limit) {
  if (limit == std::chrono::steady_clock::duration::zero()) {
    auto [ec, written] = co_await asio::async_write(socket, out, kNoThrow);
    co_return ec;
  }
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
  asio::steady_timer timer(socket.get_executor());
  while (asio::buffer_size(rest) != 0) {
    timer.expires_after(limit);
    auto [first, ec, n] = co_await Within(timer, socket.async_write_some(rest, asio::deferred));
    if (first == First::Timer && n == 0) co_return make_error_code(boost::system::errc::timed_out);
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<bool> WriteReply(tcp::socket& socket, const RequestReader& request, Reply& reply,
                                 const HttpSettings& settings,
                                 std::chrono::steady_clock::time_point head_read) {
  const bool keep = request.keep_alive() && !reply.close && !request.Cut() &&
                    !(settings.drain != nullptr && settings.drain->Draining());
  const std::string head = FormatResponseHead(ResponseHead{
      .status = reply.status,
      .version = request.version(),
      .date = HttpDate(),
      .plain_text = reply.error || !reply.body.empty(),
      .content_type = reply.content_type,
      .nosniff = reply.error,
      .location = reply.location,
      .allow = reply.allow,
      .content_length = reply.body.size(),
      .keep_alive = keep,
      .keep_alive_timeout =
          std::chrono::duration_cast<std::chrono::seconds>(settings.limits.idle).count(),
  });
  if (request.head_only()) reply.body.clear();  // a reply to HEAD is its head alone
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(reply.body)};
  const boost::system::error_code written = co_await WriteWithin(socket, out, settings.write_limit);
  if (settings.observer) {
    settings.observer->Written(reply, std::chrono::steady_clock::now() - head_read);
  }
  if (written) co_return false;
  if (!keep && MaySendMore(socket, request, reply)) co_await LingerClose(socket);
  co_return keep;
}
