// Start-up steps that can fail: each returns its outcome as a value for main to act on.
#pragma once

#include <string>

#include "result.hpp"

// Asks the file system whether a path exists, following symbolic links: true when its status can
// be read (whatever kind of file it is), false when it or its target does not exist, and the
// error text for any other failure.
Result<bool> PathExists(const std::string& path);

// Opens "<dir>/server.log" for appending, creating it with mode 0666 less the umask. The
// descriptor, or the system's text naming the operation and path.
Result<int> OpenLogFile(const std::string& dir);

// Whether OpenLogFile(dir) would succeed, found without creating, opening or writing the file: the
// same error text on failure. Permission is judged with the effective IDs, as open judges it.
Result<void> ProbeLogFile(const std::string& dir);

// The start-up texts an operator reads on standard error, shared with --check.
std::string MissingLogDirText(const std::string& log_path);   // "File Path %s Is Not Exist!"
std::string LogFileErrorText(const std::string& open_error);  // "Failed to Open Log File：" ...

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so the log file can never
// take the number of standard output and receive every line twice.
void EnsureStandardDescriptors();

// Raises the soft limit on open files to the hard limit, so thousands of clients can be held.
void RaiseOpenFileLimit();
