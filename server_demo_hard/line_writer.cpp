// The output threads: lines written whole, in call order, off the serving threads.
#include "line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>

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

// Writes as much of `data` to `fd` as it takes, retrying short writes and EINTR and waiting out
// EAGAIN; the number of bytes written, all of them unless an error (left in errno) stopped it.
std::size_t WriteOut(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd)) continue;
      if (errno == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) DieOfBrokenPipe();
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  return WriteOut(fd, data) == data.size();
}

LineWriter::LineWriter() : thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// The awaiting coroutine keeps its io_context busy, so nothing else has to hold work for it.
LineWriter::WriteOp LineWriter::Write(std::string line, std::span<const int> fds) {
  return asio::async_initiate<const asio::deferred_t, void()>(Start{this, fds}, asio::deferred,
                                                              std::move(line));
}

void LineWriter::WriteNow(std::string line, std::span<const int> fds) {
  bool written = false;
  Enqueue(Job{std::move(line), fds, {}, {}, &written});
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return written; });
}

void LineWriter::Enqueue(Job job) {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void LineWriter::Run() {
  std::vector<Job> taken;  // kept between rounds, so its storage is reused
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has gone out
    taken.swap(queue_);
    lock.unlock();
    for (Job& job : taken) {
      Output(job);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      Finish(job);
    }
    taken.clear();
    lock.lock();
  }
}

void LineWriter::KeepWhole(int fd, std::function<void(int error)> first_drop) {
  first_drop_ = std::move(first_drop);
  whole_fd_.store(fd, std::memory_order_release);
}

void LineWriter::Output(const Job& job) {
  const int whole = whole_fd_.load(std::memory_order_acquire);
  for (int fd : job.fds) {
    if (!(fd == whole ? WriteWhole(fd, job.line) : WriteAll(fd, job.line))) break;
  }
}

// Only a failed write costs more calls: the offset of an O_APPEND descriptor is the end of its own
// last write, so where the line began is found then, and the path of a line that goes in whole
// stays one write. (Another process appending to the same file at that very moment could lose the
// tail of its line to the cut; the service is the file's one writer.)
bool LineWriter::WriteWhole(int fd, std::string_view line) {
  const std::size_t written = WriteOut(fd, line);
  if (written == line.size()) return true;
  const int error = errno;
  if (written > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(written)) {
      // Shrinking a file needs no space; should the cut fail all the same, nothing is left to try.
      [[maybe_unused]] const int cut = ::ftruncate(fd, end - static_cast<off_t>(written));
    }
  }
  if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0 && first_drop_) first_drop_(error);
  return false;
}

void LineWriter::Finish(Job& job) {
  if (job.done) {
    asio::post(job.executor, std::move(job.done));
    job.executor = {};
    return;
  }
  {
    std::lock_guard lock(mu_);
    *job.written = true;
  }
  finished_.notify_all();
}

LineWriter& StdoutLines() {
  static LineWriter writer;
  return writer;
}

LineWriter& StderrLines() {
  static LineWriter writer;
  return writer;
}
