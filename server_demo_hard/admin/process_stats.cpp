// Resident memory and open descriptors of the process, re-read through descriptors kept open.
#include "process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

ProcessStats::ProcessStats()
    : statm_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
      fd_dir_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ProcessStats::~ProcessStats() {
  if (statm_ >= 0) ::close(statm_);
  if (fd_dir_ >= 0) ::close(fd_dir_);
}

// statm's second field is the resident set in pages; the file is made afresh at each read.
std::optional<double> ProcessStats::ResidentBytes() const {
  char text[128];
  const ssize_t n = statm_ < 0 ? -1 : ::pread(statm_, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  long pages = 0, resident = 0;
  if (std::sscanf(text, "%ld %ld", &pages, &resident) != 2) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The directory is listed from its start again with getdents64, which, unlike opendir, opens
// nothing.
std::optional<double> ProcessStats::OpenDescriptors() {
  if (fd_dir_ < 0 || ::lseek(fd_dir_, 0, SEEK_SET) != 0) return std::nullopt;
  alignas(dirent64) char buffer[16384];
  double count = 0;
  for (;;) {
    const ssize_t n = ::getdents64(fd_dir_, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return count;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
      at += entry->d_reclen;
    }
  }
}

std::optional<double> ProcessStats::MaxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);
}
