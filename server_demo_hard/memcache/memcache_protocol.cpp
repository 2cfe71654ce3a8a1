// The memcached text protocol: request lines, the key rule, reply parsing (pure).
#include "memcache_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace memcache {
namespace {

// Builds request text and reads single reply lines without touching a socket, so each function
// depends only on its arguments. The client fills its output buffer through the two command
// builders, then hands back each reply line with its CR LF still attached. Results travel as a
// Status whose error text also decides, in KeepsConnection, whether the connection is used again.
// Reply text that fits no known form is escaped by Quote before it enters an error message.
constexpr char kHexDigits[] = "0123456789abcdef";

bool Between(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Allowed range of the second byte of a multi-byte sequence, which rules out overlong forms,
// surrogates and code points above U+10FFFF.
bool SecondByteFits(unsigned char lead, unsigned char second) {
  // The tail bytes supply six bits each, so ED A0 80 would decode to the surrogate U+D800, and F4
  // 90 would start at U+110000.
  switch (lead) {
    case 0xE0:
      return Between(second, 0xA0, 0xBF);
    case 0xED:
      return Between(second, 0x80, 0x9F);
    case 0xF0:
      return Between(second, 0x90, 0xBF);
    case 0xF4:
      return Between(second, 0x80, 0x8F);
    default:
      return Between(second, 0x80, 0xBF);
  }
}

// Length of the well-formed UTF-8 sequence at `pos` (its code point in `code`), or 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t pos, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  if (Between(lead, 0xC2, 0xDF)) {
    length = 2;
    code = lead & 0x1F;
  } else if (Between(lead, 0xE0, 0xEF)) {
    length = 3;
    code = lead & 0x0F;
  } else if (Between(lead, 0xF0, 0xF4)) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the look at text[pos + 1]: a sequence cut off by the end of the text is
  // malformed.
  if (text.size() - pos < length) return 0;
  if (!SecondByteFits(lead, static_cast<unsigned char>(text[pos + 1]))) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if (!Between(next, 0x80, 0xBF)) return 0;
    // For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9.
    code = (code << 6) | (next & 0x3F);
  }
  return length;
}

void AppendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Highest digit first, zero padded: 0x85 with four digits uses shifts 12, 8, 4 and 0 and gives
  // 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

void AppendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    AppendHexEscape(out, 'x', byte, 2);
  } else {
    out += c;
  }
}

template <typename Number>
bool ParseNumber(std::string_view field, Number& value) {
  if (field.empty()) return false;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Adjacent spaces give empty fields, and an empty text gives one empty field. The views point into
// `text`, so they must not outlive it.
std::vector<std::string_view> SplitOnSpaces(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

}  // namespace

Status Success() {
  return Status{true, {}};
}

Status Failure(std::string_view error) {
  return Status{false, std::string(error)};
}

bool LegalKey(std::string_view key) {
  if (key.size() > kMaxKeyLength) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and fail the
    // test; as unsigned values they are legal.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
  });
}

// The key goes in unescaped, so it must have passed LegalKey. The value may hold line ends,
// because its byte count is announced first. The two zeros are the flags and the expiry time
// (none).
void BuildStoreCommand(std::string& out, std::string_view verb, std::string_view key,
                       std::string_view value) {
  const std::string length = std::to_string(value.size());
  out.clear();
  // The 10 counts the separators: one space, the five characters " 0 0 " and two line ends. "set",
  // "k" and "hi" take 3 + 1 + 1 + 2 + 10 = 17 bytes.
  out.reserve(verb.size() + key.size() + length.size() + value.size() + 10);
  out.append(verb).append(" ").append(key).append(" 0 0 ").append(length).append("\r\n");
  out.append(value).append("\r\n");
}

void BuildGetsCommand(std::string& out, std::string_view key) {
  out.clear();
  out.append("gets ").append(key).append("\r\n");
}

// The match covers the whole line, CR LF included; any other reply becomes an error that
// KeepsConnection does not list, so the connection is closed.
Status StoreReplyStatus(std::string_view verb, std::string_view line) {
  if (line == "STORED\r\n") return Success();
  if (line == "NOT_STORED\r\n") return Failure(kErrNotStored);
  if (line == "EXISTS\r\n") return Failure(kErrCasConflict);
  if (line == "NOT_FOUND\r\n") return Failure(kErrCacheMiss);
  return Failure("memcache: unexpected response line from " + Quote(verb) + ": " + Quote(line));
}

std::optional<ValueLine> ParseValueLine(std::string_view line) {
  constexpr std::string_view kPrefix = "VALUE ";
  constexpr std::string_view kEnd = "\r\n";
  if (!line.starts_with(kPrefix) || !line.ends_with(kEnd)) return std::nullopt;
  // Three spaces mean the reply left out the compare-and-swap unique.
  const bool with_cas = std::count(line.begin(), line.end(), ' ') != 3;
  // The 8 is the prefix (6) plus the line end (2), which the check above guarantees are there.
  // "VALUE k 0 5\r\n" has 13 bytes, leaving the 5 of "k 0 5" and three fields.
  const auto fields = SplitOnSpaces(line.substr(kPrefix.size(), line.size() - 8));
  if (fields.size() != (with_cas ? 4u : 3u) || fields[0].empty()) return std::nullopt;
  ValueLine parsed;
  parsed.key = std::string(fields[0]);
  // A negative size can get through here; ReadItem turns it down before reading the block.
  if (!ParseNumber(fields[1], parsed.flags) || !ParseNumber(fields[2], parsed.size)) {
    return std::nullopt;
  }
  if (with_cas && !ParseNumber(fields[3], parsed.cas)) return std::nullopt;
  return parsed;
}

std::string UnexpectedGetLine(std::string_view line) {
  return "memcache: unexpected line in get response: " + Quote(line);
}

// True only for outcomes that leave no reply bytes pending: a complete answer was read, or the key
// was refused before anything was sent. After any other failure, late bytes could be taken for the
// next operation's reply. The comparison is by error text, so adding context to one of these
// errors would make its connection close.
bool KeepsConnection(const Status& status) {
  return status.ok || status.error == kErrCacheMiss || status.error == kErrNotStored ||
         status.error == kErrCasConflict || status.error == kErrMalformedKey;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      AppendAscii(out, text[pos++]);
      continue;
    }
    char32_t code = 0;
    const std::size_t length = Utf8SequenceAt(text, pos, code);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the next one: C3 followed by "(" gives
      // \xc3 and then a plain "(".
      AppendHexEscape(out, 'x', static_cast<unsigned char>(text[pos++]), 2);
    } else if (code <= 0x9F) {  // C1 control characters are not printable
      AppendHexEscape(out, 'u', code, 4);
      pos += length;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace memcache
