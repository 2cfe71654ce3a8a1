// The memcached text protocol as this service speaks it: the key rule, the command lines it
// sends, the reply lines it understands and the quoting used in its error texts. No I/O here, so
// every rule can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace memcache {

// Outcome of an operation: ok, or the error text exactly as callers see it.
struct Status {
  bool ok = false;
  std::string error;
};

// Longest legal key, in bytes.
inline constexpr std::size_t kMaxKeyLength = 250;
// Size of each connection's read buffer and write buffer; a reply line must fit in the former.
inline constexpr std::size_t kBufferSize = 4096;

inline constexpr std::string_view kErrNoServers = "memcache: no servers configured or available";
inline constexpr std::string_view kErrCacheMiss = "memcache: cache miss";
inline constexpr std::string_view kErrNotStored = "memcache: item not stored";
inline constexpr std::string_view kErrCasConflict = "memcache: compare-and-swap conflict";
inline constexpr std::string_view kErrMalformedKey =
    "malformed: key is too long or contains invalid characters";
inline constexpr std::string_view kErrCorruptGet = "memcache: corrupt get result read";
inline constexpr std::string_view kErrTimeout = "i/o timeout";

Status Success();
Status Failure(std::string_view error);

// At most 250 bytes, each above 0x20 and not 0x7F, so a key never carries a separator.
bool LegalKey(std::string_view key);

// Replaces `out` with "<verb> <key> 0 0 <len>\r\n<value>\r\n", ready for one write.
void BuildStoreCommand(std::string& out, std::string_view verb, std::string_view key,
                       std::string_view value);
// Replaces `out` with "gets <key>\r\n".
void BuildGetsCommand(std::string& out, std::string_view key);

// Maps the reply line of a "set" or "add" (CR LF included) to its outcome.
Status StoreReplyStatus(std::string_view verb, std::string_view line);

// One "VALUE <key> <flags> <size>[ <cas>]\r\n" line of a lookup reply.
struct ValueLine {
  std::string key;
  std::uint32_t flags = 0;
  std::int64_t size = 0;  // signed: a negative size parses, and is then a corrupt reply
  std::uint64_t cas = 0;
};

// Parses a value line (CR LF included); nullopt when a field is missing or unreadable.
std::optional<ValueLine> ParseValueLine(std::string_view line);
// The error text for a lookup reply line that is neither a value line nor "END\r\n".
std::string UnexpectedGetLine(std::string_view line);

// True for the outcomes after which the connection is still in step with the server, so it may
// be kept for the next operation.
bool KeepsConnection(const Status& status);

// Double-quoted form of a byte string: backslash escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8; printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

}  // namespace memcache
