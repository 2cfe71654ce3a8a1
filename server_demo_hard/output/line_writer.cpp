// The output threads: lines written whole, in call order, off the serving threads.
#include "line_writer.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <memory>

namespace asio = boost::asio;

namespace {

[[noreturn]] void DieOfBrokenPipe() {
  // The service ignores SIGPIPE so that a gone client or a broken log file only fails a write;
  // a gone reader of its own standard streams must still end it as the default action would.
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// Blocks until `fd` takes more data; false when it never will.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return true;  // writable, or an error the next write reports
    if (n < 0 && errno != EINTR) return false;
  }
}

// After a write to `fd` failed with errno: true when it is worth writing again (interrupted, or
// the descriptor takes data again after EAGAIN). A broken standard output or error ends the
// process here. errno is left as the write set it when the answer is false.
bool WriteAgain(int fd) {
  const int error = errno;
  if (error == EINTR) return true;
  if ((error == EAGAIN || error == EWOULDBLOCK) && WaitWritable(fd)) return true;
  if (error == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) DieOfBrokenPipe();
  errno = error;
  return false;
}

// Writes as much of `data` to `fd` as it takes, retrying short writes and EINTR and waiting out
// EAGAIN; the number of bytes written, all of them unless an error (left in errno) stopped it.
std::size_t WriteOut(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (WriteAgain(fd)) continue;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Cuts the `partial` bytes of a failed line that went into the file of `fd` back off its end.
// Only a failed write costs these calls: the offset of an O_APPEND descriptor is the end of its own
// last write, so where the line began is found then. (Another process appending to the same file
// at that very moment could lose the tail of its line to the cut; the service is the file's one
// writer.)
void CutBack(int fd, std::size_t partial) {
  if (partial == 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(partial)) {
    // Shrinking a file needs no space; should the cut fail all the same, nothing is left to try.
    [[maybe_unused]] const int cut = ::ftruncate(fd, end - static_cast<off_t>(partial));
  }
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  return WriteOut(fd, data) == data.size();
}

LineWriter::LineWriter(std::chrono::microseconds linger)
    : linger_(linger), thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_->notify_one();
  thread_.join();
}

// Holds the condition variable, not the writer: a Wake still on its way when a writer goes (in a
// test) rings a bell nobody waits on.
class LineWriter::Wake {
 public:
  explicit Wake(std::shared_ptr<std::condition_variable> bell) : bell_(std::move(bell)) {}
  Wake(Wake&&) noexcept = default;
  Wake& operator=(Wake&&) = delete;
  ~Wake() {
    if (bell_) bell_->notify_one();
  }
  void operator()() {
    if (std::shared_ptr<std::condition_variable> bell = std::move(bell_)) bell->notify_one();
  }

 private:
  std::shared_ptr<std::condition_variable> bell_;
};

// Nothing holds work for the completion: a coroutine that awaits its line keeps its io_context
// busy, and the serving threads' io_contexts run for as long as the process does.
void LineWriter::Post(std::string line, std::span<const int> fds, asio::any_io_executor executor,
                      asio::any_completion_handler<void()> done) {
  Enqueue(Job{std::move(line), fds, std::move(done), std::move(executor), nullptr});
}

void LineWriter::WriteNow(std::string line, std::span<const int> fds) {
  bool written = false;
  Enqueue(Job{std::move(line), fds, {}, {}, &written});
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return written; });
}

// A blocked caller is released only after the completions of its batch have been posted (see
// Finish), and every earlier batch was finished before its own was taken.
void LineWriter::Settle() {
  WriteNow(std::string(), {});
}

// A blocked caller wakes the thread at once; a coroutine's line lets its thread finish what it
// has ready first (microseconds), so that the lines logged meanwhile go out in the same writes.
void LineWriter::Enqueue(Job job) {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  bool wake_now = false;
  asio::any_io_executor post_to;
  {
    std::lock_guard lock(mu_);
    if (job.written != nullptr || (idle_ && !job.done)) {
      wake_now = true;  // a lingering thread too: the caller blocks until it is written
    } else if (idle_ && !wake_posted_) {
      wake_posted_ = true;
      post_to = job.executor;
    }
    queue_.push_back(std::move(job));
  }
  if (wake_now) wake_->notify_one();
  if (post_to) asio::post(post_to, Wake(wake_));
}

void LineWriter::Between(std::function<Line()> action) {
  {
    std::lock_guard lock(mu_);
    between_.emplace_back(queue_.size(), std::move(action));
  }
  wake_->notify_one();
}

void LineWriter::Run() {
  if (linger_.count() > 0) {
    // The kernel's default slack of 50 µs on a timed wait would be as long as the linger itself.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
  }
  std::vector<Job> taken;  // kept between rounds, so its storage is reused
  std::vector<std::pair<std::size_t, std::function<Line()>>> actions;
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && between_.empty()) {
      idle_ = true;
      wake_->wait(lock, [&] { return stop_ || !queue_.empty() || !between_.empty(); });
      idle_ = false;
      wake_posted_ = false;
    }
    if (queue_.empty() && between_.empty()) return;  // stopping, and everything has gone out
    taken.swap(queue_);
    actions.swap(between_);
    lock.unlock();
    std::size_t from = 0;
    for (auto& [before, action] : actions) {
      Output(std::span(taken).subspan(from, before - from));
      Line mark = action();
      if (!mark.text.empty()) {
        Job job{std::move(mark.text), mark.fds, {}, {}, nullptr};
        Output(std::span(&job, 1));
      }
      from = before;
    }
    actions.clear();
    Output(std::span(taken).subspan(from));
    waiting_.fetch_sub(taken.size(), std::memory_order_relaxed);
    Finish(taken);
    taken.clear();
    lock.lock();
    Linger(lock);
  }
}

// Not idle while it lingers, so callers queue their lines without waking it; a blocked caller, a
// reopen and a stop cut the linger short.
void LineWriter::Linger(std::unique_lock<std::mutex>& lock) {
  if (linger_.count() == 0 || stop_) return;
  wake_->wait_for(lock, linger_, [&] {
    return stop_ || !between_.empty() ||
           std::any_of(queue_.begin(), queue_.end(),
                       [](const Job& j) { return j.written != nullptr; });
  });
}

void LineWriter::CountDrops(int fd, std::function<void(int error)> first_drop) {
  Count(fd, false, std::move(first_drop));
}

void LineWriter::KeepWhole(int fd, std::function<void(int error)> first_drop) {
  Count(fd, true, std::move(first_drop));
}

// Only the thread that counts writes the slots, so a free one stays free until it fills it; the
// writer's thread reads a slot only once its descriptor is set.
void LineWriter::Count(int fd, bool whole, std::function<void(int)> first_drop) {
  for (Counted& slot : counted_) {
    if (slot.fd.load(std::memory_order_relaxed) != -1) continue;
    slot.first_drop = std::move(first_drop);
    slot.whole = whole;
    slot.fd.store(fd, std::memory_order_release);
    return;
  }
  assert(!"LineWriter: more descriptors counted than kMostCounted");
}

std::uint64_t LineWriter::Dropped(int fd) const {
  if (fd < 0) return 0;
  for (const Counted& slot : counted_) {
    if (slot.fd.load(std::memory_order_acquire) == fd) {
      return slot.dropped.load(std::memory_order_relaxed);
    }
  }
  return 0;
}

// Each descriptor in turn gets every line of the batch that names it, whatever an earlier one did
// with them.
void LineWriter::Output(std::span<Job> batch) {
  std::array<int, 4> done{};
  std::size_t ndone = 0;
  for (const Job& job : batch) {
    for (const int fd : job.fds) {
      if (std::find(done.begin(), done.begin() + ndone, fd) != done.begin() + ndone) continue;
      WriteLines(fd, batch);
      if (ndone < done.size()) done[ndone++] = fd;
    }
  }
}

// One writev for the lines bound for `fd`, more only when the descriptor takes them in part
// (retrying where it stopped, waiting out EAGAIN) or fails one (which is left out, and the rest
// go on).
void LineWriter::WriteLines(int fd, std::span<Job> batch) {
  lines_.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& fds = batch[i].fds;
    // An empty line has nothing to write (and a write of nothing would bring no progress).
    if (batch[i].line.empty()) continue;
    if (std::find(fds.begin(), fds.end(), fd) != fds.end()) lines_.push_back(i);
  }
  constexpr std::size_t kMostPieces = 1024;  // IOV_MAX on Linux
  std::size_t next = 0, into = 0;            // the first line not yet out whole, and its bytes out
  while (next < lines_.size()) {
    pieces_.clear();
    for (std::size_t k = next; k < lines_.size() && pieces_.size() < kMostPieces; ++k) {
      const std::string& line = batch[lines_[k]].line;
      const std::size_t skip = k == next ? into : 0;
      pieces_.push_back(iovec{const_cast<char*>(line.data()) + skip, line.size() - skip});
    }
    const ssize_t n = ::writev(fd, pieces_.data(), static_cast<int>(pieces_.size()));
    if (n < 0) {
      if (WriteAgain(fd)) continue;
      Drop(fd, into, errno);
      ++next;
      into = 0;
      continue;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t rest = batch[lines_[next]].line.size() - into;
      if (left < rest) {
        into += left;
        break;
      }
      left -= rest;
      ++next;
      into = 0;
    }
  }
}

// A line that failed on a counted descriptor: counted, and on the descriptor kept whole the part
// of it that went in is cut back off.
void LineWriter::Drop(int fd, std::size_t partial, int error) {
  if (fd < 0) return;
  for (Counted& slot : counted_) {
    if (slot.fd.load(std::memory_order_acquire) != fd) continue;
    if (slot.whole) CutBack(fd, partial);
    if (slot.dropped.fetch_add(1, std::memory_order_relaxed) == 0 && slot.first_drop) {
      slot.first_drop(error);
    }
    return;
  }
}

// One post per executor resumes, in call order, every coroutine of the batch that runs there. The
// blocked callers go last, so that once one is released nothing of the batch is left to hand on.
void LineWriter::Finish(std::vector<Job>& batch) {
  using Handlers = std::vector<asio::any_completion_handler<void()>>;
  std::vector<std::pair<asio::any_io_executor, Handlers>> groups;
  for (Job& job : batch) {
    if (job.written != nullptr) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == job.executor; });
    if (group == groups.end()) group = groups.insert(groups.end(), {job.executor, Handlers{}});
    group->second.push_back(std::move(job.done));
  }
  for (auto& [executor, handlers] : groups) {
    asio::post(executor, [handlers = std::move(handlers)]() mutable {
      for (auto& handler : handlers) std::move(handler)();
    });
  }
  bool released = false;
  for (Job& job : batch) {
    if (job.written == nullptr) continue;
    std::lock_guard lock(mu_);
    *job.written = released = true;
  }
  if (released) finished_.notify_all();
}

void PendingLine::Post(asio::any_io_executor executor,
                       asio::any_completion_handler<void()> done) && {
  writer->Post(std::move(line), fds, std::move(executor), std::move(done));
}

LineWriter& StdoutLines() {
  static LineWriter writer(std::chrono::microseconds(LINE_WRITER_LINGER_US));
  return writer;
}

LineWriter& StderrLines() {
  static LineWriter writer;
  return writer;
}
