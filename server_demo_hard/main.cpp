// Start-up in order: arguments, the process's own settings, configuration, log directory and
// file, then the service (logger, cache, launch line, handler, listener); then serve until the
// service ends, and end the process with its status.
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "command_line.hpp"
#include "drain.hpp"
#include "logger.hpp"
#include "service.hpp"
#include "startup.hpp"

namespace asio = boost::asio;

namespace {

// Large blocks (request bodies, decoded messages, long log lines) are mapped and unmapped on their
// own, so the memory of a burst of large requests goes back to the system as soon as they are
// done. Setting the threshold turns off glibc's habit of raising it after each such free, which
// would keep the next bursts in the heap for good.
void ReturnFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

[[noreturn]] void Fatal(std::string_view text) {
  DefaultLogger().Println(text);
  std::_Exit(1);
}

// Tells on standard error, with nobody waiting for that line, the first line an output left out:
// "log: <what> (<error>); <then>".
std::function<void(int)> TellFirstDrop(std::string what, std::string then, asio::io_context& io) {
  return [what = std::move(what), then = std::move(then), &io](int error) {
    const std::string line = "log: " + what + " (" +
                             std::error_code(error, std::system_category()).message() + "); " +
                             then;
    DefaultLogger().PendingPrintln(line).Post(io.get_executor(), [] {});
  };
}

// Lines go into the log file whole or not at all, and a line one of standard output and the log
// file refuses still goes to the other. The first one each leaves out (a full disk) is told once,
// and the metrics count them all. A file size limit, too, only fails the write instead of ending
// the process.
void CountLeftOutLines(int logfd, asio::io_context& io) {
  std::signal(SIGXFSZ, SIG_IGN);
  StdoutLines().KeepWhole(logfd, TellFirstDrop("a line could not be written whole to server.log",
                                               "lines it cannot take are left out and counted in "
                                               "server_demo_hard_log_lines_dropped_total",
                                               io));
  StdoutLines().CountDrops(
      STDOUT_FILENO, TellFirstDrop("a line could not be written to standard output",
                                   "lines it refuses still go to server.log and are counted in "
                                   "server_demo_hard_stdout_lines_dropped_total",
                                   io));
}

}  // namespace

int main(int argc, char** argv) {
  // --help, --version and --check answer and exit before the service changes anything about the
  // process: they need none of the set-up below and must leave no socket, thread or log file.
  // The command line is read once, here: its configuration path serves start-up below too.
  const Invocation invocation = ParseCommandLine(argc, argv);
  if (const std::optional<int> status = RunCommand(invocation)) return *status;

  // Gone clients and a broken log file must only fail their writes; the logger re-raises the
  // signal for a broken standard output or error.
  std::signal(SIGPIPE, SIG_IGN);
  ReturnFreedMemory();
  tzset();
  EnsureStandardDescriptors();
  RaiseOpenFileLimit();

  // Until the log file is open there is nowhere to log to but standard error, so every failure
  // here ends the process before anything is served.
  Result<Checked> checked = CheckStartup(invocation.config_path, LogFileUse::Open);
  if (!checked) Fatal(checked.error());
  const int logfd = checked->logfd;
  const ServiceTimings timings = ServiceTimings::For(checked->config.Default);
  // Never taken apart: the process ends under it, with whatever requests are still in progress.
  Service service(std::move(checked->config), logfd, {.timings = timings, .catch_signals = true});
  CountLeftOutLines(logfd, service.Context());
  // A service that cannot serve has failed to start (its line is logged), and says so to its
  // supervisor.
  if (!service.Start()) std::_Exit(1);
  NotifySupervisor("READY=1");
  std::_Exit(service.Run());
}
