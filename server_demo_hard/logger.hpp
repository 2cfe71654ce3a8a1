// Line loggers: the service logger (tag, stamp, standard output then the log file), the default
// logger (stamp, standard error) and plain console lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Writes whole lines "<tag>YYYY/MM/DD HH:MM:SS <message>" to its descriptors in order, one write
// each, under its own lock, with nothing buffered. When a write fails or is short, the later
// descriptors do not get the line. A broken pipe on standard output or error ends the process by
// SIGPIPE, as an unhandled broken pipe would; on any other descriptor it only fails that write.
class Logger {
 public:
  Logger(std::vector<int> fds, std::string tag);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Operand style: the message always gets a line feed appended.
  void Println(std::string_view message);
  // Format style: a line feed is appended only when the message lacks one.
  void Printf(std::string_view message);

 private:
  void Output(std::string_view message);

  const std::vector<int> fds_;  // destinations, written in this order
  const std::string tag_;       // prefix of every line, e.g. "[Server] "
  std::mutex mu_;               // one whole line at a time, in the same order everywhere
  std::string buf_;             // line assembly buffer, reused from line to line
};

// The default logger: standard error, no tag. Start-up failures and listener diagnostics.
Logger& DefaultLogger();

// A plain console line: the text and a line feed on standard output, one write, no stamp.
void ConsoleLine(std::string_view text);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Raises SIGPIPE with its default
// action on EPIPE from standard output or error. False when the line did not go out whole.
bool WriteAll(int fd, std::string_view data);
