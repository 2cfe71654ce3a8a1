// Where a drain stands: read by the connections (close after each reply, count a request the close
// dropped), the health route (503) and the status page, set by whoever runs the drain.
#pragma once

#include <atomic>

class DrainState {
 public:
  enum class Phase {
    Serving,  // no drain
    Notice,   // draining: still accepting, every reply closes its connection
    Closing,  // the listener closes; idle connections close, the rest finish their request
  };

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  bool Draining() const { return phase() != Phase::Serving; }
  void Enter(Phase next) { phase_.store(next, std::memory_order_release); }

 private:
  std::atomic<Phase> phase_{Phase::Serving};
};
