// The drain: notice, close, wait for the connections, the last line; SIGTERM; and sd_notify.
#include "drain.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <memory>
#include <string>

#include "no_throw.hpp"
#include "sleep.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often the drain looks whether connections are left, and how long its last line may take to
// go out before the drain ends anyway (an output stalled for good must not keep the process alive).
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kLastLineWait = std::chrono::seconds(1);
// From the end of the notice: how long handshakes already under way get to finish before the
// listener closes, and how long a connection taken in just before the close gets for its first
// request before it counts as idle.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

// Whole seconds, as the configuration gives them and the lines name them.
std::string SecondsText(std::chrono::milliseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Writes the drain's last line, waiting for it at most kLastLineWait. The timer is shared with the
// line's completion, which may come after the drain has ended.
asio::awaitable<void> WriteLastLine(Logger& mylog, const std::string& line) {
  auto timer =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kLastLineWait);
  mylog.PendingPrintln(line).Post(timer->get_executor(), [timer] { timer->cancel(); });
  co_await timer->async_wait(kNoThrow);
}

// The drain's last line: every request finished, or how many were cut, at the close (a request on
// its way to a connection the drain closed as idle) and at the timeout (`inside`, still there).
std::string ClosingLine(const DrainOutcome& left, const DrainSettings& settings) {
  if (left.inside == 0 && left.at_close == 0) return "Drained: every request finished";
  if (left.inside == 0) {
    return "Drained: " + std::to_string(left.at_close) + " requests cut at the close";
  }
  return "Drain cut short at Drain_timeout (" + SecondsText(settings.timeout) +
         " s): " + std::to_string(left.inside + left.at_close) + " requests cut";
}

}  // namespace

asio::awaitable<DrainOutcome> RunDrain(DrainState& state, Listener& listener, Logger& mylog,
                                       DrainSettings settings) {
  const auto deadline = Clock::now() + settings.timeout;
  state.Enter(DrainState::Phase::Notice);
  NotifySupervisor("STOPPING=1");
  mylog
      .PendingPrintln("Draining: new connections for " + SecondsText(settings.notice) +
                      " s more, every request inside finishes")
      .Post(co_await asio::this_coro::executor, [] {});
  co_await Sleep(std::min<Clock::duration>(settings.notice, deadline - Clock::now()));
  state.Enter(DrainState::Phase::Closing);
  listener.StopAccepting();
  co_await Sleep(std::min<Clock::duration>(kSettle, deadline - Clock::now()));
  listener.CloseForDrain();
  co_await Sleep(std::min<Clock::duration>(kFirstRequestGrace, deadline - Clock::now()));
  listener.CloseIdle();
  while (listener.Serving() > 0 && Clock::now() < deadline) co_await Sleep(kPoll);
  const DrainOutcome left{.inside = listener.Serving(), .at_close = listener.Cut()};
  co_await WriteLastLine(mylog, ClosingLine(left, settings));
  co_return left;
}

asio::awaitable<bool> AwaitSigterm(asio::signal_set& signals) {
  auto [ec, signal] = co_await signals.async_wait(kNoThrow);
  if (ec) co_return false;
  boost::system::error_code ignored;
  signals.clear(ignored);
  std::signal(SIGTERM, SIG_DFL);
  co_return true;
}

void NotifySupervisor(const char* state) {
  sd_notify(0, state);
}
