// The log file's open, and its probe for a configuration check that must leave no trace.
#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// Whether a path exists, following symbolic links: true when its status can be read (whatever kind
// of file it is), false when it or its target does not exist, and the error text for any other
// failure.
Result<bool> PathExists(const std::string& path) {
  // A zero byte would cut the path short at the system call and test another path.
  if (path.find('\0') != std::string::npos) return Fail{"stat " + path + ": invalid argument"};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail{"stat " + path + ": " + std::strerror(errno)};
}

}  // namespace

Result<void> LogDirExists(const std::string& dir) {
  const Result<bool> exists = PathExists(dir);
  if (!exists) return Fail{exists.error()};
  if (!*exists) return Fail{"File Path " + dir + " Is Not Exist!"};
  return {};
}

namespace {

constexpr std::string_view kLogFileName = "server.log";

std::string LogFilePath(const std::string& dir) {
  return dir + "/" + std::string(kLogFileName);
}

// The text of a failed open, also when the probe foresees the failure.
Fail OpenFailure(const std::string& path, int error) {
  return Fail{"open " + path + ": " + std::strerror(error)};
}

}  // namespace

Result<int> OpenLogFile(const std::string& dir) {
  const std::string path = LogFilePath(dir);
  if (path.find('\0') != std::string::npos) return Fail{"open " + path + ": invalid argument"};
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return OpenFailure(path, errno);
  return fd;
}

namespace {

// Whether open(path, O_CREAT) could create the file that `path` names and that does not exist yet.
// A dangling symbolic link is followed, as open follows it: the file would be made where it points.
Result<void> ProbeCreate(const std::string& shown, const std::string& path, int hops) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (hops == 0) return OpenFailure(shown, ELOOP);
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return OpenFailure(shown, errno);
    target.resize(static_cast<std::size_t>(n));
    if (!target.starts_with('/')) target = path.substr(0, path.rfind('/') + 1) + target;
    return ProbeCreate(shown, target, hops - 1);
  }
  // Creating the file takes write and search permission on the directory that would hold it.
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return OpenFailure(shown, errno);
  }
  return {};
}

}  // namespace

Result<void> ProbeLogFile(const std::string& dir) {
  const std::string path = LogFilePath(dir);
  if (path.find('\0') != std::string::npos) return Fail{"open " + path + ": invalid argument"};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // open refuses to write to a directory whatever its permission bits say.
    if (S_ISDIR(st.st_mode)) return OpenFailure(path, EISDIR);
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return OpenFailure(path, errno);
    return {};
  }
  // Any other failure to look the file up (a Log_path that is a regular file, a directory that
  // cannot be searched, a loop of links) is the one open would meet.
  if (errno != ENOENT) return OpenFailure(path, errno);
  constexpr int kMaxLinks = 40;  // as many as the system follows in one lookup
  return ProbeCreate(path, path, kMaxLinks);
}
