#include "startup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

Result<bool> PathExists(const std::string& path) {
  // A zero byte would cut the path short at the system call and test another path.
  if (path.find('\0') != std::string::npos) return Fail{"stat " + path + ": invalid argument"};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail{"stat " + path + ": " + std::strerror(errno)};
}

Result<int> OpenLogFile(const std::string& dir) {
  const std::string path = dir + "/server.log";
  if (path.find('\0') != std::string::npos) return Fail{"open " + path + ": invalid argument"};
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail{"open " + path + ": " + std::strerror(errno)};
  return fd;
}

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
