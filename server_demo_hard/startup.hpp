// Start-up steps that can fail: each returns its outcome as a value for main to act on.
#pragma once

#include <string>

// Result of asking the file system whether a path exists, following symbolic links.
struct PathStatus {
  bool exists = false;
  std::string error;  // set when the query failed for a reason other than "not found"
};

// True without error when the path's status can be read (whatever kind of file it is); false
// without error when it or its target does not exist; false with the error text otherwise.
PathStatus PathExists(const std::string& path);

// Opens "<dir>/server.log" for appending, creating it with mode 0666 less the umask. Returns the
// descriptor, or -1 with `error` set to the system's text naming the operation and path.
int OpenLogFile(const std::string& dir, std::string& error);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so the log file can never
// take the number of standard output and receive every line twice.
void EnsureStandardDescriptors();

// Raises the soft limit on open files to the hard limit, so thousands of clients can be held.
void RaiseOpenFileLimit();
