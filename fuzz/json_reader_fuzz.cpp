// Fuzz target for the JSON reader: the whole input is one request body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "json_reader.hpp"

using fuzz::AppendUtf8;
using fuzz::Check;
using fuzz::DecodeUtf8;
using fuzz::IsWellFormedUtf8;

namespace {

bool SameRefund(const RefundInfo& a, const RefundInfo& b) {
  return a.Game_ID == b.Game_ID && a.User_ID == b.User_ID && a.Refund_ID == b.Refund_ID;
}

// Decoding is a pure function of the body, stored strings are always well-formed UTF-8 (even
// when a later member fails), and a body the validator refuses never decodes.
void CheckDecodes(std::string_view body, bool valid) {
  RefundInfo refund, refund_again;
  const bool refund_ok = DecodeRefundInfo(body, refund);
  Check(DecodeRefundInfo(body, refund_again) == refund_ok, "refund decode flag is stable");
  Check(SameRefund(refund, refund_again), "refund decode stores the same record twice");
  Check(IsWellFormedUtf8(refund.Refund_ID), "Refund_ID is well-formed UTF-8");

  MsgInfo msg, msg_again;
  const bool msg_ok = DecodeMsgInfo(body, msg);
  Check(DecodeMsgInfo(body, msg_again) == msg_ok, "message decode flag is stable");
  Check(msg.Msg == msg_again.Msg, "message decode stores the same text twice");
  Check(IsWellFormedUtf8(msg.Msg), "Msg is well-formed UTF-8");

  if (!valid) Check(!refund_ok && !msg_ok, "a body that fails validation never decodes");
}

// Any valid value is skipped whole under a key that selects no field, whatever its kind and
// depth, and the members around it still decode; it is also a valid array element.
void CheckSkipping(std::string_view value) {
  const std::string value_text(value);
  MsgInfo msg;
  Check(DecodeMsgInfo(R"({"skip":)" + value_text + R"(,"msg":"after"})", msg) && msg.Msg == "after",
        "a member that selects no field is skipped");
  RefundInfo refund;
  Check(DecodeRefundInfo(R"({"refund_id":"r","msg":)" + value_text + "}", refund) &&
            refund.Refund_ID == "r",
        "msg is skipped when decoding a refund record");
  Check(ValidateJson("[" + value_text + "]"), "a valid value is a valid array element");
  Check(ValidateJson(" \t\r\n" + value_text + "\n"), "surrounding whitespace is allowed");
}

// ---- Reference readings, straight from the decoding rules ---------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of "\uXXXX" at `text[at]`, or -1 when no such escape stands there.
long UnicodeEscapeAt(std::string_view text, std::size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long code = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

bool IsSurrogate(long code) {
  return code >= 0xD800 && code <= 0xDFFF;
}

// Reads the escape at `text[i]` (a backslash) into `out` and steps over it; false when invalid.
bool ReferenceEscape(std::string_view text, std::size_t& i, std::string& out) {
  if (i + 1 == text.size()) return false;
  static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
  if (const auto k = kFrom.find(text[i + 1]); k != std::string_view::npos) {
    out += kTo[k];
    i += 2;
    return true;
  }
  long code = UnicodeEscapeAt(text, i);
  if (code < 0) return false;
  i += 6;
  const long low = code >= 0xD800 && code <= 0xDBFF ? UnicodeEscapeAt(text, i) : -1;
  if (low >= 0xDC00 && low <= 0xDFFF) {
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    i += 6;
  }
  AppendUtf8(out, IsSurrogate(code) ? 0xFFFD : static_cast<char32_t>(code));
  return true;
}

// The bytes a string whose text between the quotation marks is `text` stores; nothing when that
// text is not a valid string body.
std::optional<std::string> ReferenceString(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte < 0x20) return std::nullopt;
    if (byte == '\\') {
      if (!ReferenceEscape(text, i, out)) return std::nullopt;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = byte < 0x80 ? 1 : DecodeUtf8(text.substr(i), code);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // one replacement for each byte outside a well-formed sequence
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// True when `name` (well-formed UTF-8) equals the ASCII `key` under simple case folding: ASCII
// letters in either case, U+017F for s and U+212A for k.
bool FoldsTo(std::string_view name, std::string_view key) {
  for (const char want : key) {
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(name, code);
    if (length == 0) return false;
    name.remove_prefix(length);
    if (code >= 'A' && code <= 'Z') code += 'a' - 'A';
    if (code == 0x17F) code = 's';
    if (code == 0x212A) code = 'k';
    if (code != static_cast<unsigned char>(want)) return false;
  }
  return name.empty();
}

// A JSON integer literal (already validated) as the value it stores, or nothing when it is out of
// the signed 64-bit range or has a fraction or exponent.
std::optional<std::int64_t> ReferenceInteger(std::string_view number) {
  const bool negative = number.starts_with('-');
  if (negative) number.remove_prefix(1);
  if (number.empty() || number.size() > 19 ||
      number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  __int128 value = 0;
  for (const char c : number) value = value * 10 + (c - '0');
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::string_view TrimWhitespace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A recursive validator written from the grammar. It gives up (nothing) past a nesting depth that
// keeps its own call stack small; the unit's validator is compared with it below that depth.
class ReferenceValidator {
 public:
  explicit ReferenceValidator(std::string_view text) : text_(text) {}

  std::optional<bool> Run() {
    const bool ok = Value(0);
    SkipWhitespace();
    if (too_deep_) return std::nullopt;
    return ok && at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 200;

  bool Value(int depth) {
    SkipWhitespace();
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return Container(depth, '}');
      case '[':
        return Container(depth, ']');
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  // "[" or "{" at `at_`: members or elements separated by commas, then `close`.
  bool Container(int depth, char close) {
    if (depth == kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++at_;
    SkipWhitespace();
    if (Take(close)) return true;
    do {
      if (close == '}' && !MemberName()) return false;
      if (!Value(depth + 1)) return false;
      SkipWhitespace();
    } while (Take(','));
    return Take(close);
  }

  bool MemberName() {
    SkipWhitespace();
    if (!String()) return false;
    SkipWhitespace();
    return Take(':');
  }

  bool String() {
    if (!Take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    if (at_ >= text_.size()) return false;
    return ReferenceString(text_.substr(start, at_++ - start)).has_value();
  }

  bool Number() {
    Take('-');
    if (!Take('0') && !Digits()) return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Take(char c) {
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  void SkipWhitespace() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool too_deep_ = false;
};

// The input as the text of a string, once as a value and once as a member name.
void CheckStringRules(std::string_view text) {
  const auto expected = ReferenceString(text);
  const std::string quoted = "\"" + std::string(text) + "\"";
  Check(ValidateJson(quoted) == expected.has_value(), "string grammar agrees with the rules");
  if (!expected) return;
  MsgInfo msg;
  Check(DecodeMsgInfo(R"({"msg":)" + quoted + "}", msg) && msg.Msg == *expected,
        "a string is unescaped as the rules say");

  const std::string member = "{" + quoted + R"(:"v"})";
  MsgInfo named;
  Check(DecodeMsgInfo(member, named) && (named.Msg == "v") == FoldsTo(*expected, "msg"),
        "a name selects Msg exactly when it folds to msg");
  RefundInfo refund;
  const bool integer_key = FoldsTo(*expected, "game_id") || FoldsTo(*expected, "user_id");
  Check(DecodeRefundInfo(member, refund) == !integer_key, "a string under an integer key fails");
  Check(integer_key || (refund.Refund_ID == "v") == FoldsTo(*expected, "refund_id"),
        "a name selects Refund_ID exactly when it folds to refund_id");
}

// A valid value under "game_id": null and in-range integer literals store, all else fails.
void CheckIntegerRules(std::string_view value) {
  const std::string_view trimmed = TrimWhitespace(value);
  const auto expected =
      trimmed == "null" ? std::optional<std::int64_t>(0) : ReferenceInteger(trimmed);
  RefundInfo refund;
  const bool ok = DecodeRefundInfo(R"({"game_id":)" + std::string(value) + "}", refund);
  Check(ok == expected.has_value(), "an integer field takes null and in-range integers only");
  Check(!ok || refund.Game_ID == *expected, "an integer field stores the literal's value");
}

// Nesting far deeper than any fuzz input: costs memory, never call stack.
void CheckDeepNesting() {
  constexpr std::size_t kDepth = 100000;
  std::string nested = R"({"deep":)";
  for (std::size_t i = 0; i < kDepth; ++i) nested += R"({"a":[)";
  nested += "null";
  for (std::size_t i = 0; i < kDepth; ++i) nested += "]}";
  MsgInfo msg;
  Check(DecodeMsgInfo(nested + R"(,"msg":"deep"})", msg) && msg.Msg == "deep",
        "100000 levels under an unknown key decode");
  Check(!ValidateJson(std::string(kDepth, '[')), "100000 unclosed arrays fail");
  Check(!ValidateJson(std::string(kDepth, '{')), "100000 unclosed objects fail");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CheckDeepNesting();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool valid = ValidateJson(body);
  Check(ValidateJson(body) == valid, "validation is stable");
  if (const auto expected = ReferenceValidator(body).Run()) {
    Check(valid == *expected, "validation agrees with the grammar");
  }
  CheckDecodes(body, valid);
  CheckStringRules(body);
  if (!valid) return 0;
  CheckSkipping(body);
  CheckIntegerRules(body);
  return 0;
}
