// The command line: which job the first argument asks for, and the jobs that answer and exit
// without serving (usage, version, configuration check).
#pragma once

#include <optional>
#include <span>
#include <string>

enum class Command {
  Serve,    // any first argument that is not an option, or none: start the service
  Help,     // "--help" or "-h": print the usage
  Version,  // "--version" or "-V": print the name and version
  Check,    // "--check [CONFIG]": validate the configuration and the log directory, then exit
};

struct Invocation {
  Command command = Command::Serve;
  std::string config_path = "conf.toml";  // what Serve and Check read
};

// Classifies the arguments after the program name. Only the exact words "--help", "-h",
// "--version", "-V" and "--check", and only as the first argument, are options: any other first
// argument, one starting with '-' or the empty one too, is the configuration path, so that every
// path that worked before still does. Arguments after the path are ignored.
Invocation ParseCommandLine(std::span<const char* const> args);

// ParseCommandLine over main's arguments, the program name left out.
Invocation ParseCommandLine(int argc, const char* const* argv);

// Runs the job the command line asks for when it is one that ends at once, and returns the exit
// status; nothing when the service is to start. It opens no socket, starts no thread and writes
// no file, so it can run before anything else in main.
std::optional<int> RunCommand(const Invocation& invocation);
