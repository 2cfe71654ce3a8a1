#include "logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time.
void AppendStamp(std::string& out, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(stamp, n);
}

[[noreturn]] void DieOfBrokenPipe() {
  // The service ignores SIGPIPE so that a gone client or a broken log file only fails a write;
  // a gone reader of its own standard streams must still end it as the default action would.
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) DieOfBrokenPipe();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Logger::Logger(std::vector<int> fds, std::string tag)
    : fds_(std::move(fds)), tag_(std::move(tag)) {}

void Logger::Println(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  Output(line);
}

void Logger::Printf(std::string_view message) {
  Output(message);
}

void Logger::Output(std::string_view message) {
  // The stamp is read before waiting for the lock, so stamps of near-simultaneous lines may
  // stand slightly out of order; the lines themselves never interleave.
  const std::time_t now = std::time(nullptr);
  std::lock_guard guard(mu_);
  buf_.clear();
  buf_.append(tag_);
  AppendStamp(buf_, now);
  buf_.append(message);
  if (message.empty() || message.back() != '\n') buf_.push_back('\n');
  for (int fd : fds_) {
    if (!WriteAll(fd, buf_)) break;
  }
}

Logger& DefaultLogger() {
  static Logger logger({STDERR_FILENO}, "");
  return logger;
}

void ConsoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}
