// Line loggers: the service logger (tag, stamp, standard output then the log file), the default
// logger (stamp, standard error) and plain console lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "line_writer.hpp"

// Writes whole lines "<tag>YYYY/MM/DD HH:MM:SS <message>" to its descriptors in order, one write
// each, with nothing buffered in the process. The lines go out on `writer`'s thread, in the order
// of the calls; a descriptor whose write fails or stops short leaves the line out of itself
// only, and the others still get it. A broken pipe on standard output or error ends the process by
// SIGPIPE, as an unhandled broken pipe would; on any other descriptor it only fails that write.
class Logger {
 public:
  Logger(LineWriter& writer, std::vector<int> fds, std::string tag);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A whole message as a line, operand style: the message always gets a line feed appended. The
  // caller hands it over (PendingLine::Post, or co_await its Written()) when it starts waiting
  // for it; only the waiting callback or coroutine waits, never its thread.
  PendingLine PendingPrintln(std::string_view message);

  // A line built where its message is made, so it is never copied: Begin gives a buffer with the
  // tag and the time of the call, with room for `message_size` bytes more; the caller appends its
  // message and makes it Pending, which adds a line feed when it lacks one.
  std::string Begin(std::size_t message_size) const;
  PendingLine Pending(std::string line);

  // The same, blocking the calling thread until written: for start-up, before anything is
  // served.
  void Println(std::string_view message);

 private:
  std::string Line(std::string_view message) const;  // the message, stamped, and a line feed

  LineWriter& writer_;          // the thread and order the lines go out in
  const std::vector<int> fds_;  // destinations, written in this order
  const std::string tag_;       // prefix of every line, e.g. "[Server] "
};

// The default logger: standard error, no tag. Start-up failures and listener diagnostics.
Logger& DefaultLogger();

// A plain console line: the text and a line feed on standard output, one write, no stamp; in
// the same order as the service logger's lines there. Pending to hand over, or written at once
// blocking the calling thread (start-up).
PendingLine PendingConsoleLine(std::string_view text);
void ConsoleLine(std::string_view text);
