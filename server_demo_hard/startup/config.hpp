// The configuration record and its decoding from a TOML file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "var.hpp"

// Where the cache server lives; both empty when the table is absent.
struct ServerConfig {
  std::string Memcache_host;  // host name or address of the memcached server
  std::string Memcache_port;  // its port, written as a TOML string
};

// Max_buffered_size before the file or the default sets it (the file cannot: sizes are not
// negative).
inline constexpr std::int64_t kBufferedSizeUnset = -1;
inline constexpr std::int64_t kDefaultBufferedSize = 256 << 20;
// Drain_notice before the file or the default sets it, which tells whether the file gave one.
inline constexpr std::int64_t kDrainNoticeUnset = -1;
inline constexpr std::int64_t kDefaultDrainNotice = 2;

// General settings.
struct DefaultConfig {
  std::string Log_path;                       // directory that holds server.log
  std::string Listen_addr = ":7777";          // host:port the HTTP server binds
  std::string Digest_key{kDefaultDigestKey};  // HMAC key; kept out of the source in deployments
  std::string Shutdown_word{GG};              // message that ends the process; empty disables it
  std::int64_t Max_body_size = 10485760;      // largest request body read into memory, in bytes
  std::string Admin_addr{};  // host:port of the metrics and status listener; empty: none
  // Request bytes held for all connections together (heads, bodies, waiting messages and log
  // lines); absent: the larger of 256 MiB and Max_body_size + 1 MiB.
  std::int64_t Max_buffered_size = kBufferedSizeUnset;
  // Seconds. SIGTERM drains for at most this long (0: it ends the process at once), accepting new
  // connections for the first Drain_notice of them (never more than a non-zero Drain_timeout).
  std::int64_t Drain_timeout = 0;
  std::int64_t Drain_notice = kDrainNoticeUnset;
  // Whether the file gives Drain_notice: one without Drain_timeout does nothing, which --check
  // warns about; the default alone is no one's mistake.
  bool Drain_notice_given = false;
  // Seconds, 0 for none: a head must come whole within Header_timeout, a keep-alive connection may
  // idle Idle_timeout between requests, a body may pause Body_timeout between reads, a reply may
  // make no progress for Write_timeout.
  std::int64_t Header_timeout = 0;
  std::int64_t Idle_timeout = 0;
  std::int64_t Body_timeout = 0;
  std::int64_t Write_timeout = 0;
};

struct Config {
  ServerConfig Memcache_server;
  DefaultConfig Default;
};

// Decodes TOML text. `source` names the text in error messages (usually the file path).
Result<Config> DecodeConfig(std::string_view text, std::string_view source);

// Everything readable from `fd`, retrying interrupted reads, or the system's text for the read that
// failed. The preview tool reads its input with it too.
Result<std::string> ReadToEnd(int fd);

// Reads the whole file at `path`, then decodes it. A read failure is an error too.
Result<Config> LoadConfig(const std::string& path);

// A string value in TOML's basic-string form, so that an empty value, surrounding spaces or a
// control character (which could otherwise forge a line of a report) are all visible.
std::string QuotedValue(std::string_view value);

// A key or table of a configuration file that no setting reads. Start-up ignores it, as it always
// has; --check warns about it, since a misspelt key silently leaves its setting at the default.
struct UnknownKey {
  std::string name;        // with its table, as the file spells them: "Default.Log_pth"
  bool table = false;      // a table or an array of tables rather than a value
  std::size_t line = 0;    // where the file defines it
  std::string suggestion;  // the nearest known name ("Log_path" beside it in its table, a table
                           // name, or "Default.Log_path" for a key outside any table); empty when
                           // none is close
};

// The unknown keys and tables of the file at `path`, in the order the file defines them. A read
// or syntax error is returned as LoadConfig words it.
Result<std::vector<UnknownKey>> FindUnknownKeys(const std::string& path);

// Every fault of Listen_addr, and of Admin_addr when it is set, by the one address rule: also the
// faults start-up leaves to the listener (no port, a port that is not a number), which --check
// refuses as well. The text names the setting, as start-up's own refusals do.
Result<void> CheckListenAddresses(const DefaultConfig& d, std::string_view source);
