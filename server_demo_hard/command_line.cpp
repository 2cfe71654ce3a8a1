// The command line and the one-shot jobs it can ask for: usage, version, configuration check.
#include "command_line.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "line_writer.hpp"
#include "startup.hpp"
#include "var.hpp"
#include "version.hpp"

namespace {

constexpr std::string_view kUsage =
    "server_demo_hard: an HTTP service that answers messages with their HMAC-MD5 digest, slowly.\n"
    "\n"
    "Usage:\n"
    "  server_demo_hard [CONFIG]          serve, configured by CONFIG (default conf.toml)\n"
    "  server_demo_hard --check [CONFIG]  check CONFIG and its log directory as start-up does,\n"
    "                                     print the settings with secrets masked, and exit\n"
    "  server_demo_hard --version         print the version and exit\n"
    "  server_demo_hard --help, -h        print this text and exit\n"
    "\n"
    "The configuration is described in README.md, section \"Configuration\".\n";

// A string value in TOML's basic-string form, so that an empty value, surrounding spaces or a
// control character (which could otherwise forge a line of the report) are all visible.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// A secret is never printed: only whether it is still the built-in value, which is public.
std::string Masked(std::string_view value, std::string_view builtin) {
  if (value == builtin) return "(built-in)";
  return "(set, " + std::to_string(value.size()) + " bytes)";
}

void AddSetting(std::string& report, std::string_view name, std::string_view shown) {
  constexpr std::size_t kNameWidth = std::string_view("Memcache_server.Memcache_host").size();
  report.append(name);
  report.append(name.size() < kNameWidth ? kNameWidth - name.size() : 0, ' ');
  report.append(" = ").append(shown).push_back('\n');
}

// The start-up checks, with the log file only probed, then the settings they found.
Result<std::string> CheckConfiguration(const std::string& path) {
  const Result<Checked> checked = CheckStartup(path, LogFileUse::Probe);
  if (!checked) return Fail{checked.error()};
  const Config& config = checked->config;
  const DefaultConfig& d = config.Default;

  std::string report;
  AddSetting(report, "Memcache_server.Memcache_host", Quoted(config.Memcache_server.Memcache_host));
  AddSetting(report, "Memcache_server.Memcache_port", Quoted(config.Memcache_server.Memcache_port));
  AddSetting(report, "Default.Log_path", Quoted(d.Log_path));
  AddSetting(report, "Default.Listen_addr", Quoted(d.Listen_addr));
  AddSetting(report, "Default.Admin_addr", d.Admin_addr.empty() ? "off" : Quoted(d.Admin_addr));
  AddSetting(report, "Default.Max_body_size", std::to_string(d.Max_body_size));
  AddSetting(report, "Default.Max_buffered_size", std::to_string(d.Max_buffered_size));
  AddSetting(report, "Default.Digest_key", Masked(d.Digest_key, kDefaultDigestKey));
  AddSetting(report, "Default.Shutdown_word",
             d.Shutdown_word.empty() ? "(disabled)" : Masked(d.Shutdown_word, GG));
  report.append("configuration OK\n");
  return Result<std::string>(boost::system::in_place_value, std::move(report));
}

// Written straight to the descriptor, not through the loggers, whose output threads a one-shot
// job has no use for. Plain lines without a stamp: the reader is someone at a terminal or a
// deployment script reading the exit status. A failed write leaves the exit status to the job.
int Answer(int fd, std::string_view text, int status) {
  WriteAll(fd, text);
  return status;
}

int RunCheck(const std::string& path) {
  const Result<std::string> checked = CheckConfiguration(path);
  if (!checked) return Answer(STDERR_FILENO, checked.error() + "\n", 1);
  return Answer(STDOUT_FILENO, *checked, 0);
}

}  // namespace

Invocation ParseCommandLine(std::span<const char* const> args) {
  Invocation invocation;
  if (args.empty()) return invocation;
  const std::string_view first = args[0];
  if (first == "--help" || first == "-h") {
    invocation.command = Command::Help;
  } else if (first == "--version") {
    invocation.command = Command::Version;
  } else if (first == "--check") {
    invocation.command = Command::Check;
    if (args.size() > 1) invocation.config_path = args[1];
  } else {
    invocation.config_path = first;
  }
  return invocation;
}

Invocation ParseCommandLine(int argc, const char* const* argv) {
  const std::span<const char* const> args(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
  return ParseCommandLine(args.empty() ? args : args.subspan(1));
}

std::optional<int> RunCommand(const Invocation& invocation) {
  switch (invocation.command) {
    case Command::Serve:
      return std::nullopt;
    case Command::Help:
      return Answer(STDOUT_FILENO, kUsage, 0);
    case Command::Version:
      return Answer(STDOUT_FILENO, "server_demo_hard " + std::string(kVersion) + "\n", 0);
    case Command::Check:
      return RunCheck(invocation.config_path);
  }
  return std::nullopt;
}
