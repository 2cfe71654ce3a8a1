// Start-up steps that can fail, and the one sequence of them that start-up and --check share.
#include "startup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is `fd` itself here.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<Checked> CheckStartup(const std::string& config_path, LogFileUse use) {
  Result<Config> loaded = LoadConfig(config_path);
  if (!loaded) return Fail{loaded.error()};
  Checked checked{.config = std::move(*loaded)};
  const std::string& dir = checked.config.Default.Log_path;
  if (Result<void> there = LogDirExists(dir); !there) return Fail{there.error()};
  if (use == LogFileUse::Probe) {
    if (Result<void> probed = ProbeLogFile(dir); !probed) {
      return Fail{LogFileErrorText(probed.error())};
    }
    return checked;
  }
  const Result<int> fd = OpenLogFile(dir);
  if (!fd) return Fail{LogFileErrorText(fd.error())};
  checked.logfd = *fd;
  return checked;
}

// The colon is the full-width one (U+FF1A), followed by a space.
std::string LogFileErrorText(const std::string& open_error) {
  return "Failed to Open Log File\xEF\xBC\x9A " + open_error;
}
