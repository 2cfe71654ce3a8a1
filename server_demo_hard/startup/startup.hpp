// Start-up steps that can fail: each returns its outcome as a value for main to act on.
#pragma once

#include <string>

#include "config.hpp"
#include "log_file.hpp"
#include "result.hpp"

// What the start-up checks do with the log file: start-up opens it; a configuration check only
// finds out whether opening it would succeed, and leaves no trace where the service will log.
enum class LogFileUse { Open, Probe };

// What start-up needs once the checks have passed.
struct Checked {
  Config config;   // the configuration as read
  int logfd = -1;  // the open log file (LogFileUse::Open), else -1
};

// The start-up steps that can refuse to start, in order: read the configuration, test the log
// directory, open (or probe) the log file. The one sequence behind start-up and --check, so the two
// never disagree; the error is the text an operator reads on standard error.
Result<Checked> CheckStartup(const std::string& config_path, LogFileUse use);

// The start-up texts an operator reads on standard error, shared with --check.
std::string LogFileErrorText(const std::string& open_error);  // "Failed to Open Log File：" ...

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so the log file can never
// take the number of standard output and receive every line twice.
void EnsureStandardDescriptors();

// Raises the soft limit on open files to the hard limit, so thousands of clients can be held.
void RaiseOpenFileLimit();
