// What start-up makes, in its order; serving on one io_context per core; the drain and the end of
// serving; and the order things are taken apart in.
#include "service.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <exception>

#include "admin.hpp"
#include "cache_delay.hpp"
#include "handlers.hpp"
#include "listener.hpp"
#include "log_reopen.hpp"
#include "metrics.hpp"
#include "version.hpp"

namespace asio = boost::asio;

namespace {

// Message requests counted in at most; later ones wait to be counted.
constexpr std::int64_t kMostInside = 10000;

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

// The output writers are the process's, read at each scrape.
Metrics::LogReadings LogWriterReadings(int logfd) {
  return Metrics::LogReadings{
      .dropped = [logfd] { return StdoutLines().Dropped(logfd); },
      .stdout_dropped = [] { return StdoutLines().Dropped(STDOUT_FILENO); },
      .waiting = [] { return StdoutLines().Waiting() + StderrLines().Waiting(); }};
}

// Probes the cache server once, before serving: caching is on only when the probe's store
// succeeded, and stays as decided for the life of the service.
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

std::string CacheAddress(const ServerConfig& server) {
  return server.Memcache_host + ":" + server.Memcache_port;
}

}  // namespace

ServiceTimings ServiceTimings::For(const DefaultConfig& d) {
  return ServiceTimings{
      .drain = {.timeout = Seconds(d.Drain_timeout), .notice = Seconds(d.Drain_notice)}};
}

Service::Service(Config config, int logfd, ServiceOptions options)
    : config_(std::move(config)),
      logfd_(logfd),
      options_(options),
      mylog_(StdoutLines(), {STDOUT_FILENO, logfd}, "[Server] "),
      req_count_(kMostInside),
      mc_(CacheAddress(config_.Memcache_server)),
      budget_(static_cast<std::uint64_t>(config_.Default.Max_buffered_size)) {
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) serving_.push_back(std::make_unique<Loop>(1));
}

asio::io_context& Service::Context() {
  return *serving_.front();
}

Result<void> Service::Start() {
  const DefaultConfig& d = config_.Default;
  Loop& io = *serving_.front();
  const std::int64_t memcache_enabled = ProbeCacheServer(io, mc_, mylog_);
  mylog_.Println("Launch Server Successfully!");
  // Metrics are recorded only when someone can read them.
  if (!d.Admin_addr.empty()) {
    metrics_ = std::make_unique<Metrics>(Max_Conn, LogWriterReadings(logfd_));
  }
  Metrics* const recorder = metrics_.get();
  ctx_ = std::make_unique<ServiceContext>(ServiceContext{
      config_, mylog_, req_count_, &mc_, memcache_enabled, recorder, options_.timings.message});
  handler_ = NewLimitHandler(Max_Conn, *ctx_);
  mux_ = std::make_unique<Mux>(*handler_, &drain_);
  http_ = std::make_unique<Listener>(io, *mux_, ServingSettings(d, recorder, &budget_, &drain_));
  // Before the port opens: once clients can connect, a log rotation may signal.
  if (options_.catch_signals) ReopenLogOnSigusr1(io, StdoutLines(), mylog_, d.Log_path, logfd_);
  // The launch line comes first, so a port already in use is logged after it.
  if (Result<void> listening = http_->Listen(d.Listen_addr); !listening) {
    mylog_.Println(listening.error());
    return listening;
  }
  port_ = http_->Port();
  if (metrics_) {
    // An operator asked for the admin listener, so start-up fails without it.
    if (Result<void> admin = OpenAdmin(memcache_enabled == 1); !admin) return admin;
  }
  if (options_.catch_signals && options_.timings.drain.timeout.count() > 0) {
    sigterm_ = std::make_unique<asio::signal_set>(io, SIGTERM);
    asio::co_spawn(io, DrainOnSigterm(), asio::detached);
  }
  return {};
}

// The admin listener over the metrics, the handler's counts and the drain, listening on the
// configured admin address; the status history starts with it.
Result<void> Service::OpenAdmin(bool caching) {
  const DefaultConfig& d = config_.Default;
  metrics_->SetCacheEnabled(caching);
  admin_ = std::make_unique<Admin>(
      *metrics_, [&handler = *handler_] { return handler.Counts(); },
      StatusFacts{.version = kVersion,
                  .listen = d.Listen_addr,
                  .admin = d.Admin_addr,
                  .cache_enabled = caching},
      &drain_);
  admin_listener_ = std::make_unique<Listener>(admin_io_, *admin_, HttpSettings{});
  if (Result<void> listening = admin_listener_->Listen(d.Admin_addr); !listening) {
    mylog_.Println("admin: " + listening.error());
    return Fail{"admin: " + listening.error()};
  }
  admin_port_ = admin_listener_->Port();
  admin_->StartSampling(admin_io_);
  return {};
}

int Service::Run() {
  for (auto& loop : serving_) Serve(*loop);
  if (admin_listener_) StartAdmin();
  for (std::size_t i = 1; i < serving_.size(); ++i) {
    threads_.emplace_back([&loop = *serving_[i]] { loop.run(); });
  }
  serving_.front()->run();
  std::unique_lock lock(end_mu_);
  const Ending ending = ending_.value_or(Ending{.line = "http: server stopped"});
  lock.unlock();
  if (ending.drained) return *ending.drained;
  if (ending.line) mylog_.Println(*ending.line);
  return 0;
}

// The first accept loop to end with an error ends serving on every thread; a drain's close ends
// them all without one, and the drain's end ends serving.
void Service::Serve(Loop& loop) {
  asio::co_spawn(loop, http_->Serve(loop), [this](std::exception_ptr e, std::string err) {
    if (!e && err.empty()) return;
    End(Ending{.line = e ? std::string("http: server stopped") : std::move(err)});
  });
}

// The admin listener accepts on its thread only: it serves a scraper and a few browsers. Its end
// is logged but does not stop the service, whose clients it has nothing to do with.
void Service::StartAdmin() {
  asio::co_spawn(admin_io_, admin_listener_->Serve(admin_io_),
                 [&io = admin_io_](std::exception_ptr e, std::string err) {
                   const std::string line = "admin: " + (e ? std::string("listener stopped") : err);
                   DefaultLogger().PendingPrintln(line).Post(io.get_executor(), [] {});
                 });
  threads_.emplace_back([&io = admin_io_] { io.run(); });
}

// Kept as plain statements: g++ 12 miscompiles co_await inside a condition.
asio::awaitable<void> Service::DrainOnSigterm() {
  const bool caught = co_await AwaitSigterm(*sigterm_);
  if (!caught) co_return;
  co_await DrainToEnd();
}

void Service::Drain() {
  asio::co_spawn(*serving_.front(), DrainToEnd(), asio::detached);
}

// On the first serving io_context's thread, whichever of SIGTERM and Drain started it.
asio::awaitable<void> Service::DrainToEnd() {
  if (drain_started_) co_return;
  drain_started_ = true;
  const DrainOutcome left = co_await RunDrain(drain_, *http_, mylog_, options_.timings.drain);
  End(Ending{.drained = left.ExitStatus()});
}

void Service::End(Ending ending) {
  {
    std::lock_guard lock(end_mu_);
    if (!ending_) ending_ = std::move(ending);
  }
  for (auto& loop : serving_) loop->stop();
}

void Service::Stop() {
  End(Ending{});
}

// The threads stop first. Lines handed to the output writers complete on these io_contexts and
// name the logger's descriptors, so the writers are settled before either goes. Then every
// coroutine frame still waiting is destroyed while what it refers to is still there, and the
// members go after, the io_contexts last.
Service::~Service() {
  Stop();
  admin_io_.stop();
  for (std::thread& thread : threads_) thread.join();
  StdoutLines().Settle();
  StderrLines().Settle();
  for (auto& loop : serving_) loop->shutdown();
  admin_io_.shutdown();
  ::close(logfd_);
}
