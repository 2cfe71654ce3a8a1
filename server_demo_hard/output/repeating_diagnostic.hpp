// A diagnostic that can recur many times a second (an accept error while descriptors are short)
// without ever waiting on its output: at most one of its lines is pending at the writer, and the
// repeats meanwhile are counted instead of queued.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger.hpp"

class RepeatingDiagnostic {
 public:
  // `what` starts the line that gives the count of repeats: "<what> repeated N more times".
  RepeatingDiagnostic(Logger& logger, std::string what);
  RepeatingDiagnostic(const RepeatingDiagnostic&) = delete;
  RepeatingDiagnostic& operator=(const RepeatingDiagnostic&) = delete;

  // Hands `line` to the logger, or only counts a repeat while a line of this diagnostic is still
  // pending there. Never waits, from any thread. Once the pending line has been written, the
  // repeats counted meanwhile go out as one line of their own (itself pending until written); the
  // completions of those writes run on `ex`. Must outlive its pending line.
  void Report(std::string_view line, const boost::asio::any_io_executor& ex);

 private:
  void Hand(std::string line, const boost::asio::any_io_executor& ex);
  void Written(const boost::asio::any_io_executor& ex);

  static constexpr std::int64_t kIdle = -1;

  Logger& logger_;          // where the lines go (standard error for the listener)
  const std::string what_;  // the start of the count line
  // kIdle while no line is pending at the writer; else the repeats counted since it was handed
  // over. One word for every thread that reports, so the loops of one listener share the count.
  std::atomic<std::int64_t> repeats_{kIdle};
};
