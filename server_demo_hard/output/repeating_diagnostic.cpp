// One pending line per diagnostic, repeats counted while it waits, the count written after it.
#include "repeating_diagnostic.hpp"

RepeatingDiagnostic::RepeatingDiagnostic(Logger& logger, std::string what)
    : logger_(logger), what_(std::move(what)) {}

void RepeatingDiagnostic::Report(std::string_view line, const boost::asio::any_io_executor& ex) {
  // Either this call finds no line pending and makes its own the pending one, or it counts.
  std::int64_t seen = repeats_.load();
  while (!repeats_.compare_exchange_weak(seen, seen == kIdle ? 0 : seen + 1)) {
  }
  if (seen == kIdle) Hand(std::string(line), ex);
}

void RepeatingDiagnostic::Hand(std::string line, const boost::asio::any_io_executor& ex) {
  logger_.PendingPrintln(line).Post(ex, [this, ex] { Written(ex); });
}

// The pending line is out: with no repeats meanwhile the diagnostic is idle again; otherwise their
// count becomes the pending line, and repeats from now on are counted after it.
void RepeatingDiagnostic::Written(const boost::asio::any_io_executor& ex) {
  std::int64_t repeats = repeats_.load();
  while (!repeats_.compare_exchange_weak(repeats, repeats == 0 ? kIdle : 0)) {
  }
  if (repeats > 0) Hand(what_ + " repeated " + std::to_string(repeats) + " more times", ex);
}
