// Start-up in order: counter, arguments, configuration, log directory, log file, logger, cache,
// launch line, handler, listener; then serve until the listener stops.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "admin.hpp"
#include "cache_delay.hpp"
#include "command_line.hpp"
#include "drain.hpp"
#include "handlers.hpp"
#include "listener.hpp"
#include "log_reopen.hpp"
#include "logger.hpp"
#include "memcache_client.hpp"
#include "startup.hpp"
#include "version.hpp"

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

// Probes the cache server once, before serving: caching is on only when the probe's store
// succeeded, and stays as decided for the life of the process.
std::int64_t ProbeCacheServer(asio::io_context& io, memcache::Client& mc, Logger& mylog) {
  memcache::Status status;
  asio::co_spawn(io, ProbeCache(mc), [&](std::exception_ptr e, memcache::Status s) {
    status = e ? memcache::Status{false, "memcache: probe failed"} : std::move(s);
  });
  io.run();
  io.restart();
  if (status.ok) return 1;
  ConsoleLine(status.error);
  mylog.Println(status.error);
  return 0;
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

// The admin listener's own io_context and thread: a flood of scrapes, each reading /proc and
// serializing every metric, takes no turn from the connections of a serving thread.
asio::io_context& AdminContext() {
  static asio::io_context io(1);
  return io;
}

// The admin listener accepts on its thread only: it serves a scraper and a few browsers. Its end
// is logged but does not stop the service, whose clients it has nothing to do with.
void StartAdmin(Listener& admin) {
  asio::io_context& io = AdminContext();
  asio::co_spawn(io, admin.Serve(io), [&io](std::exception_ptr e, std::string err) {
    const std::string line = "admin: " + (e ? std::string("listener stopped") : err);
    DefaultLogger().PendingPrintln(line).Post(io.get_executor(), [] {});
  });
  std::thread([&io] { io.run(); }).detach();
}

// The admin listener over the metrics, the handler's counts and the drain, listening on the
// configured admin address; the status history starts with it.
Result<Listener*> AdminListener(const DefaultConfig& d, Metrics& metrics,
                                const limitHandler& handler, bool cache_enabled,
                                const DrainState& drain) {
  static Admin admin(
      metrics, [&handler] { return handler.Counts(); },
      StatusFacts{.version = kVersion,
                  .listen = d.Listen_addr,
                  .admin = d.Admin_addr,
                  .cache_enabled = cache_enabled},
      &drain);
  static Listener listener(AdminContext(), admin, {});
  if (Result<void> listening = listener.Listen(d.Admin_addr); !listening) {
    return Fail{"admin: " + listening.error()};
  }
  admin.StartSampling(AdminContext());
  return &listener;
}

// A number of seconds from the configuration, capped where a deadline computed from it could
// overflow the clock (about 30 years is as good as never).
std::chrono::seconds Seconds(std::int64_t count) {
  constexpr std::int64_t kMost = std::int64_t{1} << 30;
  return std::chrono::seconds(std::min(count, kMost));
}

// Client connections stop short of the descriptor limit: a sixteenth of it (at least 64, at most
// 1,024) stays for the log file, the cache connections, the admin listener and the process's own.
std::int64_t ConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  const auto limit = static_cast<std::int64_t>(lim.rlim_cur);
  const std::int64_t reserve = std::clamp<std::int64_t>(limit / 16, 64, 1024);
  return std::max<std::int64_t>(limit - reserve, 1);
}

// The main listener's settings, from the configuration.
HttpSettings ServingSettings(const DefaultConfig& d, Metrics* recorder, ByteBudget* budget,
                             const DrainState* drain) {
  return HttpSettings{.max_body_size = static_cast<std::uint64_t>(d.Max_body_size),
                      .observer = recorder,
                      .budget = budget,
                      .drain = drain,
                      .limits = {.header = Seconds(d.Header_timeout),
                                 .idle = Seconds(d.Idle_timeout),
                                 .body = Seconds(d.Body_timeout)},
                      .write_limit = Seconds(d.Write_timeout),
                      .max_open = ConnectionCap()};
}

// Serves on one io_context per core, each run by a thread of its own; `io` runs on this thread.
// Returns the error of the first accept loop to end, which ends serving on every thread.
std::string RunServer(asio::io_context& io, Listener& server, Listener* admin) {
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  // Static: the other threads are left running, and may still be finishing a handler, when the
  // process exits.
  static std::vector<std::unique_ptr<asio::io_context>> others;
  static std::mutex mu;
  static std::optional<std::string> stopped;
  for (unsigned i = 1; i < n; ++i) others.push_back(std::make_unique<asio::io_context>(1));
  auto serve = [&](asio::io_context& ctx) {
    asio::co_spawn(ctx, server.Serve(ctx), [main = &io](std::exception_ptr e, std::string err) {
      if (!e && err.empty()) return;  // closed by a drain, which ends the process itself
      std::lock_guard lock(mu);
      if (!stopped) stopped = e ? "http: server stopped" : std::move(err);
      main->stop();
      for (auto& other : others) other->stop();
    });
  };
  serve(io);
  for (auto& ctx : others) serve(*ctx);
  if (admin) StartAdmin(*admin);
  for (auto& ctx : others) std::thread([&c = *ctx] { c.run(); }).detach();
  io.run();
  std::lock_guard lock(mu);
  return stopped.value_or("http: server stopped");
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

  static InFlightCounter ReqCount(10000);
  // Until the log file is open there is nowhere to log to but standard error, so every failure
  // here ends the process before anything is served.
  Result<Checked> checked = CheckStartup(invocation.config_path, LogFileUse::Open);
  if (!checked) Fatal(checked.error());
  static const Config config = std::move(checked->config);
  static Logger mylog(StdoutLines(), {STDOUT_FILENO, checked->logfd}, "[Server] ");

  static asio::io_context io(1);
  CountLeftOutLines(checked->logfd, io);
  const ServerConfig& server = config.Memcache_server;
  static memcache::Client mc(server.Memcache_host + ":" + server.Memcache_port);
  const std::int64_t MemcacheEnabled = ProbeCacheServer(io, mc, mylog);

  mylog.Println("Launch Server Successfully!");
  // Metrics are recorded only when someone can read them.
  static std::optional<Metrics> metrics;
  if (!config.Default.Admin_addr.empty()) {
    Metrics::LogReadings log{
        .dropped = [logfd = checked->logfd] { return StdoutLines().Dropped(logfd); },
        .stdout_dropped = [] { return StdoutLines().Dropped(STDOUT_FILENO); },
        .waiting = [] { return StdoutLines().Waiting() + StderrLines().Waiting(); }};
    metrics.emplace(Max_Conn, std::move(log));
  }
  Metrics* const recorder = metrics ? &*metrics : nullptr;
  static const ServiceContext ctx{config, mylog, ReqCount, &mc, MemcacheEnabled, recorder};
  static std::unique_ptr<limitHandler> myHandler = NewLimitHandler(Max_Conn, ctx);
  static DrainState drain;
  static Mux mux(*myHandler, &drain);
  static ByteBudget budget(static_cast<std::uint64_t>(config.Default.Max_buffered_size));
  static Listener http(io, mux, ServingSettings(config.Default, recorder, &budget, &drain));
  // Before the port opens: once clients can connect, a log rotation may signal.
  ReopenLogOnSigusr1(io, StdoutLines(), mylog, config.Default.Log_path, checked->logfd);
  // The launch line comes first, so a port already in use is logged after it. A service that
  // cannot serve has failed to start, and says so to its supervisor.
  if (Result<void> listening = http.Listen(config.Default.Listen_addr); !listening) {
    mylog.Println(listening.error());
    std::_Exit(1);
  }
  Listener* admin = nullptr;
  if (metrics) {
    // An operator asked for the admin listener, so start-up fails without it.
    const bool caching = MemcacheEnabled == 1;
    metrics->SetCacheEnabled(caching);
    Result<Listener*> made = AdminListener(config.Default, *metrics, *myHandler, caching, drain);
    if (!made) {
      mylog.Println(made.error());
      std::_Exit(1);
    }
    admin = *made;
  }
  if (config.Default.Drain_timeout > 0) {
    DrainOnSigterm(io, drain, http, mylog,
                   {Seconds(config.Default.Drain_timeout), Seconds(config.Default.Drain_notice)});
  }
  NotifySupervisor("READY=1");
  mylog.Println(RunServer(io, http, admin));
  // Requests still in progress end with the process.
  std::_Exit(0);
}
