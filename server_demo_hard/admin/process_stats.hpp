// The process's own figures from /proc, read through descriptors opened once (and its descriptor
// limit, which needs none): a scrape needs no new descriptor, so it still reads them when the
// process has none to spare, which is when an operator needs them most.
#pragma once

#include <optional>

class ProcessStats {
 public:
  // Opens /proc/self/statm and /proc/self/fd; a reading whose file could not be opened stays empty.
  ProcessStats();
  ~ProcessStats();
  ProcessStats(const ProcessStats&) = delete;
  ProcessStats& operator=(const ProcessStats&) = delete;

  // Resident memory in bytes.
  std::optional<double> ResidentBytes() const;
  // Descriptors open in the process, the two kept open here included: the number of entries that
  // /proc/<pid>/fd lists from outside. Moves the kept directory's offset, so one thread at a time.
  std::optional<double> OpenDescriptors();
  // The soft limit on open descriptors (RLIMIT_NOFILE), read afresh: start-up raises it.
  static std::optional<double> MaxDescriptors();

 private:
  int statm_ = -1;   // /proc/self/statm, read again from its start for each figure
  int fd_dir_ = -1;  // the directory /proc/self/fd, listed again from its start
};
