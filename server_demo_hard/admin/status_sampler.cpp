// One sample a second, on a timer of the admin listener's io_context.
#include "status_sampler.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "no_throw.hpp"

namespace asio = boost::asio;

StatusSampler::StatusSampler(const Metrics& metrics, std::function<AdmissionCounts()> now)
    : metrics_(metrics), now_(std::move(now)) {}

// The first sample is taken here, before any request can be counted: taken on the admin thread
// instead, it could come after the first replies and count them as already there.
void StatusSampler::Start(asio::io_context& io) {
  Take();
  asio::co_spawn(io, Run(), asio::detached);
}

// Each second is counted from the last one's due time, so the samples stay a second apart; a
// thread held up longer (a flood of scrapes) resumes from now rather than sampling in a burst.
asio::awaitable<void> StatusSampler::Run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due = std::max(due + std::chrono::seconds(1), std::chrono::steady_clock::now());
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    Take();
  }
}

void StatusSampler::Take() {
  const AdmissionCounts counts = now_();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  ring_.Push(StatusSample{.t = std::chrono::duration<double>(since_epoch).count(),
                          .in_flight = counts.in_flight,
                          .waiting = counts.waiting,
                          .slots_busy = counts.slots_busy,
                          .replies_total = metrics_.RepliesTotal(),
                          .busy_replies_total = metrics_.BusyRepliesTotal()});
}
