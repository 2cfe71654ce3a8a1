// Reopening server.log on SIGUSR1, so that a log rotation (rename or delete, then a signal) moves
// the service to a fresh file without a restart.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "line_writer.hpp"
#include "logger.hpp"

// From now on, SIGUSR1 reopens `<dir>/server.log` (created if missing, with the checks of
// start-up) in place of the log file open as `logfd`, which `writer` writes and `mylog` names. The
// switch comes between two lines, on the writer's thread: every line before it is in the old file
// and every line after it in the new one, each whole, and requests in flight go on untouched. A
// line of `mylog` says so at that place; a reopen that fails keeps the old file and says why on
// standard error. The signal is caught from this call on, and waited for on `io`.
void ReopenLogOnSigusr1(boost::asio::io_context& io, LineWriter& writer, Logger& mylog,
                        std::string dir, int logfd);
