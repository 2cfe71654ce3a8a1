// SIGUSR1: the log file reopened between two lines.
#include "log_reopen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "log_file.hpp"
#include "no_throw.hpp"

namespace asio = boost::asio;

namespace {

// The log file as start-up opens it: the directory must exist; the file is created if missing.
Result<int> OpenAgain(const std::string& dir) {
  if (Result<void> there = LogDirExists(dir); !there) return Fail{there.error()};
  return OpenLogFile(dir);
}

// On the writer's thread, between two lines: the new file takes the old one's descriptor number, so
// every holder of that number writes to the new file from the next line on. The line that says so
// stands at that very place, in standard output as in the new file.
LineWriter::Line Reopen(asio::io_context& io, Logger& mylog, const std::string& dir, int logfd) {
  Result<int> fresh = OpenAgain(dir);
  if (fresh && ::dup3(*fresh, logfd, O_CLOEXEC) < 0) {
    const int error = errno;
    ::close(*fresh);
    fresh = Fail{std::string("dup3: ") + std::strerror(error)};
  }
  if (!fresh) {
    DefaultLogger()
        .PendingPrintln("log: could not reopen server.log, still writing to the old file: " +
                        fresh.error())
        .Post(io.get_executor(), [] {});
    return {};
  }
  ::close(*fresh);
  PendingLine said = mylog.PendingPrintln("Reopened server.log on SIGUSR1");
  return {std::move(said.line), said.fds};
}

asio::awaitable<void> WaitForSignals(std::unique_ptr<asio::signal_set> signals,
                                     asio::io_context& io, LineWriter& writer, Logger& mylog,
                                     std::string dir, int logfd) {
  for (;;) {
    auto [ec, signal] = co_await signals->async_wait(kNoThrow);
    if (ec) co_return;
    writer.Between([&io, &mylog, dir, logfd] { return Reopen(io, mylog, dir, logfd); });
  }
}

}  // namespace

void ReopenLogOnSigusr1(asio::io_context& io, LineWriter& writer, Logger& mylog, std::string dir,
                        int logfd) {
  // Caught from here on, not from when the loop first runs the coroutine: a signal in between
  // would end the process.
  auto signals = std::make_unique<asio::signal_set>(io, SIGUSR1);
  asio::co_spawn(io, WaitForSignals(std::move(signals), io, writer, mylog, std::move(dir), logfd),
                 asio::detached);
}
