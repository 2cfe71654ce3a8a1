// Cost of the cache step on the road of a message: the cached delay with both waits set to zero,
// so what is timed is the lookup, and on a miss the add, against a live memcached. Each round
// first sends messages never seen before (misses: lookup and add), then the same ones again
// (hits: lookup only), from a number of concurrent workers on two threads, as the service runs.
//
// Usage: cache_bench HOST:PORT [MESSAGES] [WORKERS...]; prints JSON with microseconds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache_delay.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Pass {
  std::vector<std::string> keys;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<double> micros;  // one per message, in completion order
};

asio::awaitable<void> Worker(memcache::Client& mc, Pass& pass) {
  const Delays none{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
  for (std::size_t i = pass.next++; i < pass.keys.size(); i = pass.next++) {
    const auto start = Clock::now();
    co_await CachedDelay(mc, pass.keys[i], "0123456789abcdef0123456789abcdef", none);
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    std::lock_guard lock(pass.mu);
    pass.micros.push_back(took.count());
  }
}

// Runs `workers` workers over every key of `pass` on a fresh two-thread io_context.
void RunPass(const std::string& address, Pass& pass, int workers) {
  asio::io_context io;
  memcache::Client mc(address);
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(asio::make_strand(io), Worker(mc, pass), asio::detached);
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p / 100));
  return values[at];
}

std::string Summary(const std::vector<double>& micros) {
  char text[256];
  std::snprintf(text, sizeof text, R"({"n": %zu, "p50": %.1f, "p99": %.1f, "max": %.1f, "raw": [)",
                micros.size(), Percentile(micros, 50), Percentile(micros, 99),
                Percentile(micros, 100));
  std::string out = text;
  for (std::size_t i = 0; i < micros.size(); ++i) {
    std::snprintf(text, sizeof text, "%s%.1f", i == 0 ? "" : ",", micros[i]);
    out += text;
  }
  return out + "]}";
}

// One round with `workers` at a time: misses first, then hits on the same keys.
std::string Round(const std::string& address, std::size_t messages, int workers) {
  Pass miss, hit;
  const std::string prefix = "bench-" + std::to_string(::getpid()) + "-" +
                             std::to_string(Clock::now().time_since_epoch().count()) + "-" +
                             std::to_string(workers) + "-";
  for (std::size_t i = 0; i < messages; ++i) miss.keys.push_back(prefix + std::to_string(i));
  hit.keys = miss.keys;
  RunPass(address, miss, workers);
  RunPass(address, hit, workers);
  return R"({"workers": )" + std::to_string(workers) + R"(, "miss_us": )" + Summary(miss.micros) +
         R"(, "hit_us": )" + Summary(hit.micros) + "}";
}

// True when the server takes a store: without one, every "miss" would time a failure.
bool Reachable(const std::string& address) {
  asio::io_context io;
  memcache::Client mc(address);
  bool ok = false;
  asio::co_spawn(io, ProbeCache(mc),
                 [&ok](std::exception_ptr e, memcache::Status status) { ok = !e && status.ok; });
  io.run();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cache_bench HOST:PORT [MESSAGES] [WORKERS...]\n");
    return 2;
  }
  const std::string address = argv[1];
  const std::size_t messages = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  std::vector<int> workers;
  for (int i = 3; i < argc; ++i) workers.push_back(std::atoi(argv[i]));
  if (workers.empty()) workers = {1, 5};
  if (!Reachable(address)) {
    std::fprintf(stderr, "cache_bench: no memcached answers at %s\n", address.c_str());
    return 1;
  }
  std::string out = R"({"messages": )" + std::to_string(messages) + R"(, "rounds": [)";
  for (std::size_t i = 0; i < workers.size(); ++i) {
    out += (i == 0 ? "" : ", ") + Round(address, messages, workers[i]);
  }
  std::printf("%s]}\n", out.c_str());
  return 0;
}
