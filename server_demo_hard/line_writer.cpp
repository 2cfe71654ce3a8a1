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

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd)) continue;
      if (errno == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) DieOfBrokenPipe();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
      Finish(job);
    }
    taken.clear();
    lock.lock();
  }
}

void LineWriter::Output(const Job& job) {
  for (int fd : job.fds) {
    if (!WriteAll(fd, job.line)) break;
  }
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
