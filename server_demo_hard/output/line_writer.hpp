// The thread that owns one ordering of output lines. A serving thread holds hundreds of
// connections, so it must never sit in a write that a slow reader (a paused log shipper, a full
// pipe, a terminal on hold) can block: it hands the line over here and only the coroutine that
// logs waits for it.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class LineWriter {
 public:
  // With a `linger`, the thread waits that long after each batch it wrote before it looks for
  // the next: lines that keep coming then share one write and one wake-up, at the cost of up to
  // `linger` for the lines that came in meanwhile. A line that finds the thread asleep (a quiet
  // service) goes out at once.
  explicit LineWriter(std::chrono::microseconds linger = std::chrono::microseconds(0));
  // Writes what is queued, then stops the thread (tests; the service never destroys its writers).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` whole to each of `fds` in turn, after every line queued before it; a descriptor
  // that refuses it leaves it out of that descriptor only, the others get it all the same. `done`
  // runs on `executor` once the line has reached the operating system (or failed); `fds` must
  // outlive that. Every line a serving thread logs comes through here (as a PendingLine).
  // Lines that wait together go out together: one write per descriptor for all of them, in call
  // order, descriptors in the order the lines name them (every caller names them alike). The
  // writer is woken once for the lines its callers' threads queue in one round of their work, and
  // hands the completions back once per round for each executor.
  void Post(std::string line, std::span<const int> fds, boost::asio::any_io_executor executor,
            boost::asio::any_completion_handler<void()> done);

  // The same for a caller that may block its thread: start-up, before anything is served.
  void WriteNow(std::string line, std::span<const int> fds);

  // Returns once every line handed over before the call has been written and its completion
  // handed to its executor: from then on the writer refers to nothing of a caller that goes (its
  // io_context, the descriptors its lines named). Blocks, as WriteNow does.
  void Settle();

  // A line and where it goes, written where it stands among the others.
  struct Line {
    std::string text;  // nothing to write when empty
    std::span<const int> fds;
  };
  // Runs `action` on the writer's thread once every line queued before this call has been written
  // and before any line queued after it, then writes the line it returns right there: a descriptor
  // replaced there (a log file reopened) takes the later lines whole, the earlier ones all went to
  // the old file, and the returned line marks the place in every output.
  void Between(std::function<Line()> action);

  // Counts the lines `fd` leaves out (a write that fails with an error other than EAGAIN, EINTR
  // and a broken standard stream's EPIPE), and the first one calls `first_drop` with the error,
  // on this writer's thread. Called from one thread, once per descriptor and for at most
  // kMostCounted of them, before any line for `fd` is queued.
  void CountDrops(int fd, std::function<void(int error)> first_drop);
  // The same, and lines go into `fd` (the log file) whole or not at all: one that a write stops
  // part-way (a full disk) is cut back off the end of the file, so the next line never lands
  // glued to half of it.
  void KeepWhole(int fd, std::function<void(int error)> first_drop);
  // How many lines `fd` has left out since start; 0 for a descriptor whose drops are not counted.
  std::uint64_t Dropped(int fd) const;
  // Lines handed over and not yet written (the one being written included). Read without the
  // queue's lock, so a scrape never holds up a writer.
  std::uint64_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    std::string line;
    std::span<const int> fds;
    boost::asio::any_completion_handler<void()> done;  // resumes an awaiting coroutine
    boost::asio::any_io_executor executor;             // ... on its own executor
    bool* written = nullptr;                           // or releases a blocked WriteNow
  };

  // Wakes the writer when it runs or is dropped: posted to a caller's executor, it runs after
  // what that thread has ready, so the lines its other requests log meanwhile share the wake.
  class Wake;

  // A descriptor whose left-out lines are counted: the log file and standard output.
  struct Counted {
    std::function<void(int)> first_drop;    // set before fd is, read after it
    bool whole = false;                     // cut a partial line back off (KeepWhole); likewise
    std::atomic<int> fd{-1};                // the descriptor, or -1 while the slot is free
    std::atomic<std::uint64_t> dropped{0};  // lines it left out
  };
  static constexpr std::size_t kMostCounted = 2;

  void Count(int fd, bool whole, std::function<void(int)> first_drop);
  void Enqueue(Job job);
  void Run();
  void Linger(std::unique_lock<std::mutex>& lock);
  void Output(std::span<Job> batch);
  void WriteLines(int fd, std::span<Job> batch);
  void Drop(int fd, std::size_t partial, int error);
  void Finish(std::vector<Job>& batch);

  std::mutex mu_;
  // The thread: work queued, or stop. Shared with the Wakes on their way to it.
  std::shared_ptr<std::condition_variable> wake_ = std::make_shared<std::condition_variable>();
  std::condition_variable finished_;  // WriteNow callers: a line has gone out
  std::vector<Job> queue_;            // lines in call order, not yet taken by the thread
  // Actions to run between lines, each with the number of lines of queue_ before it.
  std::vector<std::pair<std::size_t, std::function<Line()>>> between_;
  bool stop_ = false;
  bool idle_ = false;         // the thread waits for work
  bool wake_posted_ = false;  // ... and a Wake is on its way to it
  // The thread's own, reused from batch to batch: the lines that go to the descriptor being
  // written, and their pieces for writev.
  std::vector<std::size_t> lines_;
  std::vector<iovec> pieces_;
  std::array<Counted, kMostCounted> counted_;  // descriptors whose drops are counted
  std::atomic<std::uint64_t> waiting_{0};      // lines queued or being written
  const std::chrono::microseconds linger_;     // the wait after a batch (0: none)
  std::thread thread_;                         // last: starts once the rest is ready
};

// A line made ready for its writer and descriptors, handed over when its caller starts waiting
// for it: the one way a line is waited for, by a callback or by a coroutine.
struct PendingLine {
  LineWriter* writer = nullptr;
  std::span<const int> fds{};
  std::string line{};

  // Hands the line over; `done` runs on `executor` once it has gone out (an empty callback for a
  // line nobody waits for).
  void Post(boost::asio::any_io_executor executor,
            boost::asio::any_completion_handler<void()> done) &&;

  // Hands the line over as an operation to `co_await` (no coroutine frame of its own), which
  // completes on the awaiting coroutine's executor once the line has gone out. Called on a named
  // line or a function's result, never on a braced temporary in the co_await itself: g++ 12 moves
  // that into the frame bytewise, breaking a short string inside it.
  auto Written() && {
    return boost::asio::async_initiate<const boost::asio::deferred_t, void()>(
        Hand{writer, fds}, boost::asio::deferred, std::move(line));
  }

 private:
  // Posts the line with the completion of the coroutine that awaits it, to that coroutine's
  // executor. Holds the writer and descriptors apart from the line, so the awaited operation is
  // no larger than the line and where it goes.
  struct Hand {
    LineWriter* writer;
    std::span<const int> fds;
    template <typename Handler>
    void operator()(Handler handler, std::string line) const {
      boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
      writer->Post(std::move(line), fds, std::move(ex), std::move(handler));
    }
  };
};

// Everything written to standard output, the service logger's lines and the console lines alike,
// in one order, so that no line can land inside another.
LineWriter& StdoutLines();

// The default logger's lines on standard error: its own order, so that a blocked standard output
// does not hold up diagnostics.
LineWriter& StderrLines();

// Writes all of `data` to `fd`, retrying short writes and EINTR and waiting out EAGAIN (a
// descriptor handed over in non-blocking mode). Raises SIGPIPE with its default action on EPIPE
// from standard output or error. False when the data did not go out whole.
bool WriteAll(int fd, std::string_view data);
