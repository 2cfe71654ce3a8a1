// Where the service logs: server.log in the configured directory, opened for appending.
#pragma once

#include <string>

#include "result.hpp"

// Whether the log directory `dir` exists, following symbolic links, as start-up and a reopening
// both require: nothing, or the text an operator reads ("File Path <dir> Is Not Exist!", or the
// system's text when the directory's status cannot be read).
Result<void> LogDirExists(const std::string& dir);

// Opens "<dir>/server.log" for appending, creating it with mode 0666 less the umask. The
// descriptor, or the system's text naming the operation and path.
Result<int> OpenLogFile(const std::string& dir);

// Whether OpenLogFile(dir) would succeed, found without creating, opening or writing the file: the
// same error text on failure. Permission is judged with the effective IDs, as open judges it.
Result<void> ProbeLogFile(const std::string& dir);
