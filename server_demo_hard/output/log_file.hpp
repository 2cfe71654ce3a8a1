// Where the service logs: server.log in the configured directory, opened for appending.
#pragma once

#include <string>

#include "result.hpp"

// Asks the file system whether a path exists, following symbolic links: true when its status can
// be read (whatever kind of file it is), false when it or its target does not exist, and the
// error text for any other failure.
Result<bool> PathExists(const std::string& path);

// The text of a log directory that does not exist: "File Path <dir> Is Not Exist!".
std::string MissingLogDirText(const std::string& log_path);

// Whether the log directory `dir` exists, as start-up and a reopening both require: nothing, or
// the text an operator reads.
Result<void> LogDirExists(const std::string& dir);

// Opens "<dir>/server.log" for appending, creating it with mode 0666 less the umask. The
// descriptor, or the system's text naming the operation and path.
Result<int> OpenLogFile(const std::string& dir);

// Whether OpenLogFile(dir) would succeed, found without creating, opening or writing the file: the
// same error text on failure. Permission is judged with the effective IDs, as open judges it.
Result<void> ProbeLogFile(const std::string& dir);
