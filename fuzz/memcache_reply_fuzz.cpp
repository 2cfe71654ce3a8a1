// Fuzz target for the memcached protocol helpers and the reply decision: the whole input is at once
// a reply line, a key, a text to quote and a request body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "encryption.hpp"
#include "memcache_protocol.hpp"
#include "service_replies.hpp"

using fuzz::Check;
using fuzz::IsWellFormedUtf8;

namespace {

// The result is 0 to 15, with -1 kept for anything else because 0 is a valid digit; 'b' gives 11
// and so does 'B'.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of `count` hex digits at `text[at]`, or -1.
long HexAt(std::string_view text, std::size_t at, std::size_t count) {
  // `at` must not exceed the length of `text`, or the unsigned subtraction wraps and the loop
  // reads past the end. `Unescape` keeps to this: its index stands on an existing byte, so one
  // past it is at most the length.
  if (text.size() - at < count) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = HexDigit(text[at + i]);
    if (digit < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    value = value * 16 + digit;
  }
  return value;
}

// The byte a one-letter escape stands for, or -1.
int SimpleEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
      return c;
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
  }
  return -1;
}

// Reads one escape after the backslash at `body[i]`, advancing `i` to its last byte.
bool Unescape(std::string_view body, std::size_t& i, std::string& out) {
  // A backslash with nothing after it is malformed. This also catches a quoted text whose closing
  // mark is itself escaped, since `Unquote` cuts that mark off and leaves the backslash last.
  if (++i == body.size()) return false;
  const char kind = body[i];
  if (const int byte = SimpleEscape(kind); byte >= 0) {
    out += static_cast<char>(byte);
    return true;
  }
  // Zero digits marks a letter that starts no known escape; it becomes -1 and is refused together
  // with short or non-hex digits.
  const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
  const long value = digits == 0 ? -1 : HexAt(body, i + 1, digits);
  if (value < 0) return false;
  if (kind == 'x') {
    out += static_cast<char>(value);
  } else {
    fuzz::AppendUtf8(out, static_cast<char32_t>(value));
  }
  // `i` stops on the last digit because the caller's loop adds one more. In \x41b it goes from 0
  // to 1 at the x, then to 3 at the final digit, and the loop goes on with b.
  i += digits;
  return true;
}

// Reads a quoted text back; nothing when `quoted` is not in the quoted form.
std::optional<std::string> Unquote(std::string_view quoted) {
  // The size test matters for a lone quotation mark, which both starts and ends with one and would
  // make the length below wrap.
  if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"')) return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A mark inside the text has to be escaped. Escaped ones do not reach this test, as `Unescape`
    // has already stepped over them.
    if (body[i] == '"') return std::nullopt;
    if (body[i] != '\\') {
      out += body[i];
    } else if (!Unescape(body, i, out)) {
      return std::nullopt;
    }
  }
  return out;
}

// No byte that could end or corrupt a log line: no control byte, no DEL.
bool HasNoControlBytes(std::string_view text) {
  // Bytes from 0x80 up pass here; callers that also need valid UTF-8 test that separately.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// Reading the text back is the strongest check here: if two different inputs were quoted alike, at
// least one of them would fail it.
void CheckQuote(std::string_view text) {
  const std::string quoted = memcache::Quote(text);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
        "a quoted text stands between quotation marks");
  Check(IsWellFormedUtf8(quoted), "a quoted text is well-formed UTF-8");
  Check(HasNoControlBytes(quoted), "a quoted text holds no control byte");
  const auto back = Unquote(quoted);
  Check(back.has_value() && *back == text, "a quoted text reads back as the original");
}

// Decimal digits only, at most `max`; nothing otherwise.
std::optional<std::uint64_t> ReferenceUnsigned(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // The wider type keeps the product from wrapping before the comparison. `value` is at most 64
  // bits wide when a step begins, so ten times it plus nine still fits. Leading zeros are accepted
  // in any number.
  unsigned __int128 value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

// "VALUE <key> <flags> <size>[ <cas>]\r\n" with single spaces: flags fit 32 bits, the size is a
// signed 64-bit number (a negative one is judged by the caller), the unique fits 64 bits.
std::optional<memcache::ValueLine> ReferenceValueLine(std::string_view line) {
  constexpr std::string_view kPrefix = "VALUE ", kEnd = "\r\n";
  if (!line.starts_with(kPrefix) || !line.ends_with(kEnd)) return std::nullopt;
  // The prefix ends in a space and the ending starts with a carriage return, so the two cannot
  // overlap and the length cannot go below zero.
  std::string_view rest = line.substr(kPrefix.size(), line.size() - kPrefix.size() - kEnd.size());
  std::vector<std::string_view> fields;
  // Each space ends a field, so doubled or trailing spaces leave an empty one. "VALUE k 0 5 \r\n"
  // gives four fields with the last empty, and `ReferenceUnsigned` refuses it.
  for (auto space = rest.find(' '); space != std::string_view::npos; space = rest.find(' ')) {
    fields.push_back(rest.substr(0, space));
    rest.remove_prefix(space + 1);
  }
  fields.push_back(rest);
  if ((fields.size() != 3 && fields.size() != 4) || fields[0].empty()) return std::nullopt;
  const bool negative = fields[2].starts_with('-');
  const auto flags = ReferenceUnsigned(fields[1], UINT32_MAX);
  // The sign is removed first and the magnitude gets its own limit: 2^63 below zero, 2^63 - 1
  // otherwise. Thus "-9223372036854775808" is accepted and the same digits without the sign are
  // not.
  const auto size = ReferenceUnsigned(fields[2].substr(negative ? 1 : 0),
                                      negative ? std::uint64_t{1} << 63 : INT64_MAX);
  // A missing fourth field becomes an optional holding 0, not an empty one, so the test below
  // refuses a malformed unique but lets an absent one through.
  const auto cas = fields.size() == 4 ? ReferenceUnsigned(fields[3], UINT64_MAX) : 0;
  if (!flags || !size || !cas) return std::nullopt;
  memcache::ValueLine parsed;
  parsed.key = std::string(fields[0]);
  parsed.flags = static_cast<std::uint32_t>(*flags);
  // Subtracting in unsigned arithmetic avoids signed overflow for 2^63, which has no positive
  // signed form; a magnitude of 5 becomes 2^64 - 5 and converts to -5.
  parsed.size = negative ? static_cast<std::int64_t>(0 - *size) : static_cast<std::int64_t>(*size);
  parsed.cas = *cas;
  return parsed;
}

// The same line is judged as an answer to a store, as an unexpected answer to a get and as a value
// line, whichever of these it resembles.
void CheckReplyLines(std::string_view line, std::string_view verb) {
  const memcache::Status status = memcache::StoreReplyStatus(verb, line);
  Check(status.ok == (line == "STORED\r\n"), "only STORED stores");
  Check(status.ok == status.error.empty(), "an error has a text, a success none");
  Check(IsWellFormedUtf8(status.error) && HasNoControlBytes(status.error),
        "a store error text is safe to log");
  const bool known = line == "STORED\r\n" || line == "NOT_STORED\r\n" || line == "EXISTS\r\n" ||
                     line == "NOT_FOUND\r\n";
  // This works one way: for the four known lines nothing is demanded about the connection.
  Check(known || !memcache::KeepsConnection(status), "an unexpected line drops the connection");

  const std::string unexpected = memcache::UnexpectedGetLine(line);
  Check(IsWellFormedUtf8(unexpected) && HasNoControlBytes(unexpected),
        "an unexpected-line text is safe to log");

  const auto value = memcache::ParseValueLine(line);
  const auto expected = ReferenceValueLine(line);
  Check(value.has_value() == expected.has_value(), "a value line parses by the protocol's rules");
  // `Check` aborts on a mismatch, so past this point `expected` holds a record too and can be
  // read.
  if (!value) return;
  Check(line.starts_with("VALUE "), "a value line starts with VALUE");
  Check(value->key == expected->key && value->flags == expected->flags &&
            value->size == expected->size && value->cas == expected->cas,
        "a value line's fields are read as written");
}

// The expected answer is built byte by byte. An empty key counts as legal, and so do bytes from
// 0x80 up.
void CheckKey(std::string_view key) {
  bool legal = key.size() <= memcache::kMaxKeyLength;
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    legal = legal && b > 0x20 && b != 0x7F;
  }
  Check(memcache::LegalKey(key) == legal, "a key is legal when short and free of separators");
  if (!legal) return;
  std::string command;
  memcache::BuildGetsCommand(command, key);
  // `find` returns the first line ending, so requiring it at the last two bytes also rules out an
  // earlier one.
  Check(command.find("\r\n") == command.size() - 2, "a legal key cannot end a command early");
}

void CheckDecision(std::string_view body, std::string_view word) {
  const Decision decision = DecideReply(body, word);
  Check((decision.verdict == Verdict::Greeting) == body.empty(), "only an empty body greets");
  Check(IsWellFormedUtf8(decision.text), "a decided text is well-formed UTF-8");
  switch (decision.verdict) {
    case Verdict::Refund:
    case Verdict::Message:
      Check(!decision.text.empty(), "a refund or message has its text");
      // The comparison with `word` applies to messages alone; a refund whose text equals the
      // shutdown word passes.
      Check(decision.verdict != Verdict::Message || decision.text != word,
            "the shutdown word is never an ordinary message");
      break;
    case Verdict::Shutdown:
      // With an empty `word` this fails for every shutdown verdict, so an empty word must leave
      // shutdown unreachable.
      Check(!word.empty() && decision.text == word, "only the shutdown word shuts down");
      break;
    // The remaining verdicts, the greeting among them, are answered without text, through the
    // fixed reply that `stock::ForVerdict` gives.
    default:
      Check(decision.text.empty(), "an immediate refusal carries no text");
      const unsigned status = stock::ForVerdict(decision.verdict).status;
      Check(status == 200 || status == 400, "an immediate verdict has its own reply");
  }
}

// Reads the identifier back from a refund log line; nothing when an escape is malformed.
std::optional<std::string> RefundFromLog(std::string_view line) {
  constexpr std::string_view kPrefix = "Refund ID: ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const std::string_view escaped = line.substr(kPrefix.size());
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // The log form has no surrounding marks, so unlike in `Unquote` a bare quotation mark is an
    // ordinary byte here.
    if (escaped[i] != '\\') {
      out += escaped[i];
    } else if (!Unescape(escaped, i, out)) {
      return std::nullopt;
    }
  }
  return out;
}

void CheckRefundLog(std::string_view refund_id) {
  const std::string line = RefundLogLine(refund_id);
  Check(HasNoControlBytes(line), "a refund log line cannot be split or forged");
  const auto back = RefundFromLog(line);
  Check(back.has_value() && *back == refund_id, "a refund log line names the identifier exactly");
}

void CheckDigest(std::string_view data) {
  const std::string digest = CalcHmac(data);
  Check(digest.size() == 32 && digest.find_first_not_of("0123456789abcdef") == std::string::npos,
        "a digest is 32 lowercase hex digits");
  Check(CalcHmac(data) == digest, "a digest is the same every time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The verb follows from the input's size, so replaying a saved input takes the same path.
  const std::string_view verb = size % 2 == 0 ? "set" : "add";
  CheckQuote(text);
  CheckReplyLines(text, verb);
  CheckKey(text);
  CheckDecision(text, GG);
  // The second run has no shutdown word, so the same body must then be decided some other way.
  CheckDecision(text, "");
  CheckDigest(text);
  CheckRefundLog(text);
  return 0;
}
