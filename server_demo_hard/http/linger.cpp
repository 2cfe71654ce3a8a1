// The staged close: shutdown, then a read raced against a deadline.
#include "linger.hpp"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "deadline.hpp"

namespace asio = boost::asio;

namespace {

// What the client may still be sending is read and dropped for this long, or up to this much,
// before the socket closes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

}  // namespace

// A read raced against the linger deadline as one operation: no coroutine of its own, so closing
// stays cheap when many connections close at once.
asio::awaitable<std::size_t> LingerClose(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return 0;
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  std::array<char, 1024> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [first, read_ec, n] =
        co_await Within(timer, socket.async_read_some(asio::buffer(scratch), asio::deferred));
    if (first == First::Timer || read_ec) break;  // the deadline, the client's end, or an error
    total += n;
  }
  co_return total;
}
