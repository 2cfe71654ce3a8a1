// --check: the start-up checks run without serving, a stricter address rule, warnings about what
// start-up silently ignores, and the settings as they were read.
#include "config_check.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "line_writer.hpp"
#include "memcache_client.hpp"
#include "startup.hpp"
#include "var.hpp"

namespace {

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

// `path` made absolute against the working directory, which is what a relative path means to the
// service too (under systemd that is "/" unless the unit sets WorkingDirectory=).
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Log_path as the directory the service will use: a relative one resolved, and said to be.
std::string LogPathShown(const std::string& log_path) {
  if (log_path.empty() || log_path.front() == '/') return QuotedValue(log_path);
  return QuotedValue(Absolute(log_path)) + " (relative " + QuotedValue(log_path) +
         ", resolved against the working directory)";
}

// A time limit in seconds, with what 0 (also an absent one) means.
std::string LimitShown(std::int64_t seconds) {
  return seconds == 0 ? "0 (no limit)" : std::to_string(seconds);
}

// The drain's two settings as SIGTERM will use them.
void AddDrain(std::string& report, const DefaultConfig& d) {
  AddSetting(report, "Default.Drain_timeout",
             d.Drain_timeout == 0 ? "0 (off: SIGTERM ends the process at once)"
                                  : std::to_string(d.Drain_timeout));
  std::string notice = std::to_string(d.Drain_notice);
  if (d.Drain_timeout == 0) {
    notice += " (unused without Drain_timeout)";
  } else if (d.Drain_notice == 0) {
    notice += " (none: the drain closes the listener at once)";
  }
  AddSetting(report, "Default.Drain_notice", notice);
}

std::string Report(const Config& config) {
  const DefaultConfig& d = config.Default;
  std::string report;
  AddSetting(report, "Memcache_server.Memcache_host",
             QuotedValue(config.Memcache_server.Memcache_host));
  AddSetting(report, "Memcache_server.Memcache_port",
             QuotedValue(config.Memcache_server.Memcache_port));
  AddSetting(report, "Default.Log_path", LogPathShown(d.Log_path));
  AddSetting(report, "Default.Listen_addr", QuotedValue(d.Listen_addr));
  AddSetting(report, "Default.Admin_addr",
             d.Admin_addr.empty() ? "off" : QuotedValue(d.Admin_addr));
  AddSetting(report, "Default.Max_body_size", std::to_string(d.Max_body_size));
  AddSetting(report, "Default.Max_buffered_size", std::to_string(d.Max_buffered_size));
  AddDrain(report, d);
  AddSetting(report, "Default.Header_timeout", LimitShown(d.Header_timeout));
  AddSetting(report, "Default.Idle_timeout", LimitShown(d.Idle_timeout));
  AddSetting(report, "Default.Body_timeout", LimitShown(d.Body_timeout));
  AddSetting(report, "Default.Write_timeout", LimitShown(d.Write_timeout));
  AddSetting(report, "Default.Digest_key", Masked(d.Digest_key, kDefaultDigestKey));
  AddSetting(report, "Default.Shutdown_word",
             d.Shutdown_word.empty() ? "(disabled)" : Masked(d.Shutdown_word, GG));
  report.append("configuration OK\n");
  return report;
}

// Start-up ignores keys it does not know, so a misspelt one leaves its setting at the default
// without a word: here each gets a line, with the name it most likely meant. A file that cannot be
// read or parsed gets none; the start-up checks report it.
std::string UnknownKeyWarnings(const std::string& path) {
  const Result<std::vector<UnknownKey>> unknown = FindUnknownKeys(path);
  if (!unknown) return {};
  std::string out;
  for (const UnknownKey& key : *unknown) {
    out += std::string("warning: unknown ") + (key.table ? "table " : "key ") + key.name +
           " (line " + std::to_string(key.line) + ") is ignored";
    if (!key.suggestion.empty()) out += "; did you mean " + key.suggestion + "?";
    out += "\n";
  }
  return out;
}

// The cache client reads the port as a number or a service name; one it cannot connect to turns
// caching off at the start-up probe, with one log line that is easy to miss. No cache configured
// at all (neither host nor port) is a choice, not a slip. A host holding "/" is a socket path, and
// the whole address with it, so there is no port to judge.
std::string CachePortWarning(const ServerConfig& server) {
  if (server.Memcache_host.empty() && server.Memcache_port.empty()) return {};
  if (server.Memcache_host.find('/') != std::string::npos) return {};
  if (memcache::ServerPort(server.Memcache_port)) return {};
  return "warning: Memcache_server.Memcache_port " + QuotedValue(server.Memcache_port) +
         " is not a port (1-65535, or a service name this system knows): caching will be off\n";
}

// Start-up takes a Drain_notice without Drain_timeout as it takes any setting, but SIGTERM then
// ends the process at once: the notice someone wrote does nothing.
std::string DrainNoticeWarning(const DefaultConfig& d) {
  if (!d.Drain_notice_given || d.Drain_timeout != 0) return {};
  return "warning: Default.Drain_notice is set but Default.Drain_timeout is off (absent or 0): "
         "SIGTERM ends the process at once, so the notice does nothing\n";
}

}  // namespace

// Written straight to the descriptors, not through the loggers, whose output threads a one-shot
// job has no use for. Plain lines without a stamp: the reader is someone at a terminal or a
// deployment script reading the exit status. A failed write leaves the exit status to the check.
int RunCheck(const std::string& path) {
  WriteAll(STDOUT_FILENO, "checking " + (path.empty() ? QuotedValue(path) : Absolute(path)) + "\n");
  WriteAll(STDERR_FILENO, UnknownKeyWarnings(path));
  Result<Checked> checked = CheckStartup(path, LogFileUse::Probe);
  if (checked) {
    if (Result<void> addresses = CheckListenAddresses(checked->config.Default, path); !addresses) {
      checked = Fail{addresses.error()};
    }
  }
  if (!checked) {
    WriteAll(STDERR_FILENO, checked.error() + "\n");
    return 1;
  }
  WriteAll(STDERR_FILENO, CachePortWarning(checked->config.Memcache_server));
  WriteAll(STDERR_FILENO, DrainNoticeWarning(checked->config.Default));
  WriteAll(STDOUT_FILENO, Report(checked->config));
  return 0;
}
