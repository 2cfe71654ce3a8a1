// The unit tests' event loop: an io_context run by threads of the test's own, as the service runs
// its per-core contexts, with the waits a test needs (run a coroutine to its end, poll a
// condition).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

// Tests wait for their own completions before the loop ends; whatever is still pending then is
// abandoned, so a fault can fail a test but never hang it.
class IoLoop {
 public:
  explicit IoLoop(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  ~IoLoop() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::io_context& ctx() { return io_; }

  // Each task runs on a strand of its own: the service, too, runs the steps of one connection one
  // at a time, while different connections run on different threads.
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                 boost::asio::use_future);
  }
  void Spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::detached);
  }

  // Runs a coroutine to its end. Every operation under test is bounded by its own time limits, so
  // one that hangs is a fault worth stopping the whole run for.
  template <typename T>
  T Await(boost::asio::awaitable<T> task) {
    std::future<T> future = Start(std::move(task));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "operation did not finish within 10 s\n");
      std::abort();
    }
    return future.get();
  }

  // Occupies one of the loop's threads for `busy`, as a long handler of another request would, and
  // returns once that handler has begun.
  void Block(std::chrono::milliseconds busy) {
    std::promise<void> begun;
    std::future<void> started = begun.get_future();
    boost::asio::post(io_, [&begun, busy] {
      begun.set_value();
      std::this_thread::sleep_for(busy);
    });
    started.wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;  // last: they start once the rest is ready
};

// Polls `condition` from the test's thread every millisecond for at most `limit`; its last answer.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
