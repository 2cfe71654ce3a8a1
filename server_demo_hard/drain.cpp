// The drain on SIGTERM: notice, close, wait for the connections, exit; and sd_notify.
#include "drain.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <string>

#include "cache_delay.hpp"
#include "no_throw.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How often the drain looks whether connections are left, and how long its last line may take to
// go out before the process ends anyway (an output stalled for good must not keep it alive).
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kLastLineWait = std::chrono::seconds(1);

// Writes the drain's last line, waiting for it at most kLastLineWait, and ends the process.
asio::awaitable<void> EndWith(Logger& mylog, const std::string& line, int status) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kLastLineWait);
  mylog.AsyncPrintln(line)(asio::bind_executor(timer.get_executor(), [&timer] { timer.cancel(); }));
  co_await timer.async_wait(kNoThrow);
  _exit(status);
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
  mylog.AsyncPrintln("Draining: new connections for " + std::to_string(settings.notice.count()) +
                     " s more, every request inside finishes")(
      asio::bind_executor(co_await asio::this_coro::executor, asio::detached));
  co_await Sleep(std::min<Clock::duration>(settings.notice, deadline - Clock::now()));
  state.Enter(DrainState::Phase::Closing);
  listener.CloseForDrain();
  while (listener.Open() > 0 && Clock::now() < deadline) co_await Sleep(kPoll);
  const std::int64_t cut = listener.Open();
  if (cut == 0) co_await EndWith(mylog, "Drained: every request finished", 0);
  co_await EndWith(mylog,
                   "Drain cut short at Drain_timeout (" + std::to_string(settings.timeout.count()) +
                       " s): " + std::to_string(cut) + " requests cut",
                   1);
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
