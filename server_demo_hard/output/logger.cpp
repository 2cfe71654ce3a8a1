// Line formats of the service logger, the default logger and console lines.
#include "logger.hpp"

#include <unistd.h>

#include <array>
#include <ctime>

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time. Each thread keeps the text of the last second it stamped:
// the lines of one second share it, and the time zone is read once at start-up anyway.
void AppendStamp(std::string& out, std::time_t now) {
  struct Stamp {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Stamp last;
  if (now != last.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    last.size = std::strftime(last.text, sizeof last.text, "%Y/%m/%d %H:%M:%S ", &tm);
    last.second = now;
  }
  out.append(last.text, last.size);
}

constexpr std::array<int, 1> kStdout{STDOUT_FILENO};

std::string ConsoleText(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  return line;
}

}  // namespace

Logger::Logger(LineWriter& writer, std::vector<int> fds, std::string tag)
    : writer_(writer), fds_(std::move(fds)), tag_(std::move(tag)) {}

// The stamp is read when the call is made, before the line waits for the ones queued ahead of it,
// so stamps of near-simultaneous lines may stand slightly out of order; the lines themselves never
// interleave.
std::string Logger::Begin(std::size_t message_size) const {
  const std::time_t now = std::time(nullptr);
  std::string line;
  line.reserve(tag_.size() + 20 + message_size + 1);
  line.append(tag_);
  AppendStamp(line, now);
  return line;
}

std::string Logger::Line(std::string_view message) const {
  std::string line = Begin(message.size());
  line.append(message);
  line.push_back('\n');
  return line;
}

PendingLine Logger::Pending(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return PendingLine{&writer_, fds_, std::move(line)};
}

PendingLine Logger::PendingPrintln(std::string_view message) {
  return PendingLine{&writer_, fds_, Line(message)};
}

void Logger::Println(std::string_view message) {
  writer_.WriteNow(Line(message), fds_);
}

Logger& DefaultLogger() {
  static Logger logger(StderrLines(), {STDERR_FILENO}, "");
  return logger;
}

PendingLine PendingConsoleLine(std::string_view text) {
  return PendingLine{&StdoutLines(), kStdout, ConsoleText(text)};
}

void ConsoleLine(std::string_view text) {
  StdoutLines().WriteNow(ConsoleText(text), kStdout);
}
