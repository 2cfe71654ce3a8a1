// The command line and the one-shot jobs it can ask for: usage, version, configuration check.
#include "command_line.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "config_check.hpp"
#include "line_writer.hpp"
#include "version.hpp"

namespace {

constexpr std::string_view kUsage =
    "server_demo_hard: an HTTP service that answers messages with their HMAC-MD5 digest, slowly.\n"
    "\n"
    "Usage:\n"
    "  server_demo_hard [CONFIG]          serve, configured by CONFIG (default conf.toml)\n"
    "  server_demo_hard --check [CONFIG]  check CONFIG and its log directory as start-up does,\n"
    "                                     print the settings with secrets masked, and exit;\n"
    "                                     warnings (unknown keys, ...) go to standard error\n"
    "  server_demo_hard --version, -V     print the version and exit\n"
    "  server_demo_hard --help, -h        print this text and exit\n"
    "\n"
    "The configuration is described in README.md, section \"Configuration\".\n";

// Written straight to the descriptor, not through the loggers, whose output threads a one-shot
// job has no use for. A failed write leaves the exit status to the job.
int Answer(int fd, std::string_view text, int status) {
  WriteAll(fd, text);
  return status;
}

}  // namespace

Invocation ParseCommandLine(std::span<const char* const> args) {
  Invocation invocation;
  // With no arguments the defaults stand: Serve, reading conf.toml.
  if (args.empty()) return invocation;
  const std::string_view first = args[0];
  if (first == "--help" || first == "-h") {
    invocation.command = Command::Help;
  } else if (first == "--version" || first == "-V") {
    invocation.command = Command::Version;
  } else if (first == "--check") {
    invocation.command = Command::Check;
    // A bare --check keeps the default path, so it checks the file a plain start would read.
    if (args.size() > 1) invocation.config_path = args[1];
  } else {
    // The command stays Serve here, so a mistyped option such as --chek is taken as the path of a
    // configuration to serve with.
    invocation.config_path = first;
  }
  return invocation;
}

Invocation ParseCommandLine(int argc, const char* const* argv) {
  // A program can be started with argc 0; the span is then empty rather than given a wrapped, huge
  // size.
  const std::span<const char* const> args(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // subspan(1) on an empty span is undefined, so that one is passed on as it is. With argc 3 and
  // --check a.toml, two arguments remain and --check becomes args[0].
  return ParseCommandLine(args.empty() ? args : args.subspan(1));
}

std::optional<int> RunCommand(const Invocation& invocation) {
  switch (invocation.command) {
    case Command::Serve:
      // No value is what tells the caller to go on and serve; a status of 0 would mean a finished
      // job.
      return std::nullopt;
    case Command::Help:
      return Answer(STDOUT_FILENO, kUsage, 0);
    case Command::Version:
      return Answer(STDOUT_FILENO, "server_demo_hard " + std::string(kVersion) + "\n", 0);
    case Command::Check:
      return RunCheck(invocation.config_path);
  }
  // Reached only if the command holds a value outside the enumeration; it is then treated as
  // Serve.
  return std::nullopt;
}
