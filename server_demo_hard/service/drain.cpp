// The drain on SIGTERM: notice, close, wait for the connections, exit; and sd_notify.
#include "drain.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <string>

#include "no_throw.hpp"
#include "sleep.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often the drain looks whether connections are left, and how long its last line may take to
// go out before the process ends anyway (an output stalled for good must not keep it alive).
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kLastLineWait = std::chrono::seconds(1);
// From the end of the notice: how long handshakes already under way get to finish before the
// listener closes, and how long a connection taken in just before the close gets for its first
// request before it counts as idle.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

// Writes the drain's last line, waiting for it at most kLastLineWait, and ends the process.
asio::awaitable<void> EndWith(Logger& mylog, const std::string& line, int status) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kLastLineWait);
  mylog.PendingPrintln(line).Post(timer.get_executor(), [&timer] { timer.cancel(); });
  co_await timer.async_wait(kNoThrow);
  _exit(status);
}

// The drain's last line: every request finished, or how many were cut, at the close (a request on
// its way to a connection the drain closed as idle) and at the timeout (`inside`, still there).
std::string ClosingLine(std::int64_t inside, std::int64_t at_close, const DrainSettings& settings) {
  if (inside == 0 && at_close == 0) return "Drained: every request finished";
  if (inside == 0) return "Drained: " + std::to_string(at_close) + " requests cut at the close";
  return "Drain cut short at Drain_timeout (" + std::to_string(settings.timeout.count()) +
         " s): " + std::to_string(inside + at_close) + " requests cut";
}

asio::awaitable<void> Drain(asio::signal_set& signals, DrainState& state, Listener& listener,
                            Logger& mylog, DrainSettings settings) {
  auto [ec, signal] = co_await signals.async_wait(kNoThrow);
  if (ec) co_return;
  const auto deadline = Clock::now() + settings.timeout;
  boost::system::error_code ignored;
  signals.clear(ignored);
  std::signal(SIGTERM, SIG_DFL);
  state.Enter(DrainState::Phase::Notice);
  NotifySupervisor("STOPPING=1");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  mylog
      .PendingPrintln("Draining: new connections for " + std::to_string(settings.notice.count()) +
                      " s more, every request inside finishes")
      .Post(executor, [] {});
  co_await Sleep(std::min<Clock::duration>(settings.notice, deadline - Clock::now()));
  state.Enter(DrainState::Phase::Closing);
  listener.StopAccepting();
  co_await Sleep(std::min<Clock::duration>(kSettle, deadline - Clock::now()));
  listener.CloseForDrain();
  co_await Sleep(std::min<Clock::duration>(kFirstRequestGrace, deadline - Clock::now()));
  listener.CloseIdle();
  while (listener.Serving() > 0 && Clock::now() < deadline) co_await Sleep(kPoll);
  const std::int64_t inside = listener.Serving(), at_close = listener.Cut();
  co_await EndWith(mylog, ClosingLine(inside, at_close, settings), inside + at_close == 0 ? 0 : 1);
}

}  // namespace

void DrainOnSigterm(asio::io_context& io, DrainState& state, Listener& listener, Logger& mylog,
                    DrainSettings settings) {
  static asio::signal_set signals(io, SIGTERM);
  asio::co_spawn(io, Drain(signals, state, listener, mylog, settings), asio::detached);
}

void NotifySupervisor(const char* state) {
  sd_notify(0, state);
}
