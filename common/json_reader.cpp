// Strict JSON validation and decoding into the request records, without recursion.
#include "json_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fold.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- Byte scanning --------------------------------------------------------------------------
// String contents dominate request bodies (a message can be megabytes long), so string scans look
// at 32 bytes per step with SSE2 (part of every x86-64 processor), else at eight bytes per step,
// and only fall back to single bytes near the byte that stops them.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t Load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when some byte of `word` is below `n` (n <= 0x80). Exact as a yes/no answer.
std::uint64_t HasByteBelow(std::uint64_t word, std::uint64_t n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

std::uint64_t HasByte(std::uint64_t word, unsigned char b) {
  return HasByteBelow(word ^ (kOnes * b), 1);
}

// Nonzero when one of the eight bytes of `w` is a quotation mark, a backslash or a control byte.
std::uint64_t StringStops8(std::uint64_t w) {
  return HasByte(w, '"') | HasByte(w, '\\') | HasByteBelow(w, 0x20);
}

// Nonzero when one of the eight bytes of `w` is a quotation mark, a backslash or 0x80 and up.
std::uint64_t CopyStops8(std::uint64_t w) {
  return HasByte(w, '"') | HasByte(w, '\\') | (w & kHighBits);
}

bool IsStringStop(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
__m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bit i set when byte i of the 16 is a quotation mark or a backslash.
unsigned QuoteOrBackslash16(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, backslash)));
}

// Bit i set when byte i of the 16 at `p` satisfies IsStringStop.
unsigned StringStops16(const char* p) {
  const __m128i v = Load16(p);
  // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return QuoteOrBackslash16(v) | static_cast<unsigned>(_mm_movemask_epi8(control));
}

// Bit i set when byte i of the 16 at `p` satisfies IsCopyStop (the sign bit marks 0x80 and up).
unsigned CopyStops16(const char* p) {
  const __m128i v = Load16(p);
  return QuoteOrBackslash16(v) | static_cast<unsigned>(_mm_movemask_epi8(v));
}

// First byte at or after `p` whose bit `stops16` sets, looking at 32 then 16 bytes per step;
// stops at the last 15 bytes or fewer, which the caller scans.
template <unsigned (*stops16)(const char*)>
const char* SkipWide(const char* p, const char* end) {
  while (end - p >= 32) {
    const unsigned stops = stops16(p) | (stops16(p + 16) << 16);
    if (stops != 0) return p + std::countr_zero(stops);
    p += 32;
  }
  if (end - p >= 16) {
    const unsigned stops = stops16(p);
    if (stops != 0) return p + std::countr_zero(stops);
    p += 16;
  }
  return p;
}
#endif

bool IsCopyStop(unsigned char c) {
  return c >= 0x80 || c == '"' || c == '\\';
}

// The bytes that end a run of plain string content while validating: a quotation mark, a
// backslash or a control byte. Bytes from 0x80 up are plain here (the validator does not check
// their UTF-8 form).
struct StringStops {
  static bool One(unsigned char c) { return IsStringStop(c); }
  static std::uint64_t Eight(std::uint64_t w) { return StringStops8(w); }
#if defined(__SSE2__)
  static unsigned Sixteen(const char* p) {
    return StringStops16(p);
  }
#endif
};

// The bytes that cannot be copied verbatim while unescaping already valid text: a quotation mark,
// a backslash or a byte that starts (or breaks) a multi-byte sequence.
struct CopyStops {
  static bool One(unsigned char c) { return IsCopyStop(c); }
  static std::uint64_t Eight(std::uint64_t w) { return CopyStops8(w); }
#if defined(__SSE2__)
  static unsigned Sixteen(const char* p) {
    return CopyStops16(p);
  }
#endif
};

// The word-wise part of SkipPlain, for runs longer than eight bytes.
template <class Stops>
const char* SkipPlainLong(const char* p, const char* end) {
#if defined(__SSE2__)
  p = SkipWide<Stops::Sixteen>(p, end);
#endif
  while (end - p >= 8 && Stops::Eight(Load8(p)) == 0) p += 8;
  return p;
}

// First byte at or after `p` that `Stops` ends a run at. The runs between escapes (or multi-byte
// characters) are often shorter than eight bytes: the first eight bytes are tested on their own,
// in code small enough to inline into the callers, and only a longer run goes on to the wide steps.
template <class Stops>
inline const char* SkipPlain(const char* p, const char* end) {
  if (end - p >= 8 && Stops::Eight(Load8(p)) == 0) p = SkipPlainLong<Stops>(p + 8, end);
  while (p != end && !Stops::One(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Value of one hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of four hexadecimal digits at `p`, or -1 when one of them is not a hex digit.
long Hex4(const char* p) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// ---- Validation -----------------------------------------------------------------------------

enum class Step { kValue, kDone, kFail };

// One pass over the text. Open containers live on `open_` (the closing bracket each one expects),
// so nesting depth costs heap memory, never call stack.
class Validator {
 public:
  explicit Validator(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  bool Run();

 private:
  Step ValueThenNext();
  Step Open(char close);
  Step AfterValue();
  Step MemberName();
  bool String();
  bool Escape();
  bool Number();
  bool Digits();
  bool Literal(std::string_view word);
  void SkipWhitespace();
  bool At(char c) const { return p_ != end_ && *p_ == c; }

  const char* p_;
  const char* end_;
  std::vector<char> open_;
};

bool Validator::Run() {
  Step step = Step::kValue;
  while (step == Step::kValue) step = ValueThenNext();
  return step == Step::kDone;
}

// Reads one value, or just the opening bracket of a container, and says what comes next.
Step Validator::ValueThenNext() {
  SkipWhitespace();
  if (p_ == end_) return Step::kFail;
  bool ok = true;
  switch (*p_) {
    case '[':
      return Open(']');
    case '{':
      return Open('}');
    case '"':
      ok = String();
      break;
    case 't':
      ok = Literal("true");
      break;
    case 'f':
      ok = Literal("false");
      break;
    case 'n':
      ok = Literal("null");
      break;
    default:
      ok = Number();
  }
  return ok ? AfterValue() : Step::kFail;
}

Step Validator::Open(char close) {
  ++p_;
  open_.push_back(close);
  SkipWhitespace();
  if (At(close)) {
    ++p_;
    open_.pop_back();
    return AfterValue();
  }
  return close == '}' ? MemberName() : Step::kValue;
}

// After a complete value: closes finished containers and finds the start of the next value.
Step Validator::AfterValue() {
  for (;;) {
    SkipWhitespace();
    if (open_.empty()) return p_ == end_ ? Step::kDone : Step::kFail;
    if (p_ == end_) return Step::kFail;
    const char c = *p_++;
    if (c == open_.back()) {
      open_.pop_back();
      continue;
    }
    if (c != ',') return Step::kFail;
    if (open_.back() == ']') return Step::kValue;
    SkipWhitespace();
    return MemberName();
  }
}

// A member name and its colon; the member's value comes next.
Step Validator::MemberName() {
  if (!At('"') || !String()) return Step::kFail;
  SkipWhitespace();
  if (!At(':')) return Step::kFail;
  ++p_;
  return Step::kValue;
}

bool Validator::String() {
  ++p_;  // opening quotation mark
  for (;;) {
    p_ = SkipPlain<StringStops>(p_, end_);
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == '"') return true;
    if (c != '\\' || !Escape()) return false;  // a raw control byte or a bad escape
  }
}

bool Validator::Escape() {
  if (p_ == end_) return false;
  const char c = *p_++;
  if (c == 'u') {
    if (end_ - p_ < 4 || Hex4(p_) < 0) return false;
    p_ += 4;
    return true;
  }
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't';
}

bool Validator::Number() {
  if (At('-')) ++p_;
  if (At('0')) {
    ++p_;
  } else if (!Digits()) {
    return false;
  }
  if (At('.')) {
    ++p_;
    if (!Digits()) return false;
  }
  if (At('e') || At('E')) {
    ++p_;
    if (At('+') || At('-')) ++p_;
    if (!Digits()) return false;
  }
  return true;
}

// One or more digits.
bool Validator::Digits() {
  const char* start = p_;
  while (p_ != end_ && IsDigit(*p_)) ++p_;
  return p_ != start;
}

bool Validator::Literal(std::string_view word) {
  if (std::string_view(p_, end_ - p_).substr(0, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

void Validator::SkipWhitespace() {
  while (p_ != end_ && IsWhitespace(*p_)) ++p_;
}

// ---- Decoding -------------------------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at `p`, or 0 when none does.
// The second byte's range excludes overlong forms, encoded surrogates and code points past
// U+10FFFF.
std::size_t Utf8SequenceLength(const char* p, const char* end) {
  const auto b = static_cast<unsigned char>(*p);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    lo = b == 0xE0 ? 0xA0 : lo;
    hi = b == 0xED ? 0x9F : hi;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    lo = b == 0xF0 ? 0x90 : lo;
    hi = b == 0xF4 ? 0x8F : hi;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  const auto second = static_cast<unsigned char>(p[1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// First byte at or after `p` that cannot be copied as it stands: a quotation mark, a backslash or
// a byte from 0x80 up that does not start a well-formed sequence. Runs of plain ASCII and of
// well-formed multi-byte sequences are then copied with one append, not one per character.
inline const char* SkipVerbatim(const char* p, const char* end) {
  for (;;) {
    p = SkipPlain<CopyStops>(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x80) return p;
    const std::size_t len = Utf8SequenceLength(p, end);
    if (len == 0) return p;
    p += len;
  }
}

bool IsHighSurrogate(long cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool IsLowSurrogate(long cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// Reads text that ValidateJson has accepted, so it checks no syntax: every structure it steps
// over is known to be complete.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  char Peek() const { return *p_; }
  void Advance(std::size_t n) { p_ += n; }
  void SkipWhitespace();
  void ReadString(std::string& out);
  bool ReadInt64(std::int64_t& out);
  void SkipValue();

 private:
  void SkipString();
  void Unescape(std::string& out);
  void UnicodeEscape(std::string& out);

  const char* p_;
  const char* end_;
};

void Cursor::SkipWhitespace() {
  while (p_ != end_ && IsWhitespace(*p_)) ++p_;
}

// At an opening quotation mark: replaces `out` with the unescaped string, always well-formed
// UTF-8 (ill-formed raw bytes and lone surrogate escapes become U+FFFD).
void Cursor::ReadString(std::string& out) {
  out.clear();
  ++p_;
  for (;;) {
    const char* run = p_;
    p_ = SkipVerbatim(p_, end_);
    out.append(run, p_);
    if (p_ == end_) return;  // not reached for validated text
    if (*p_ == '"') {
      ++p_;
      return;
    }
    if (*p_ == '\\') {
      ++p_;
      Unescape(out);
    } else {
      // A byte that starts no well-formed sequence (SkipVerbatim took every one that does).
      out += kReplacement;
      ++p_;
    }
  }
}

// After a backslash.
void Cursor::Unescape(std::string& out) {
  const char c = *p_++;
  switch (c) {
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      UnicodeEscape(out);
      break;
    default:  // quotation mark, backslash or solidus stand for themselves
      out += c;
  }
}

// After "\u". A high surrogate pairs only with an escaped low surrogate right after it; any other
// surrogate becomes U+FFFD on its own and leaves the following escape to be read by itself.
void Cursor::UnicodeEscape(std::string& out) {
  long cp = Hex4(p_);
  p_ += 4;
  if (IsHighSurrogate(cp) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    const long low = Hex4(p_ + 2);
    if (IsLowSurrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    }
  }
  if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
    out += kReplacement;
    return;
  }
  AppendUtf8(out, static_cast<std::uint32_t>(cp));
}

// At a value: stores it when it is a number without fraction or exponent inside the int64 range.
bool Cursor::ReadInt64(std::int64_t& out) {
  if (*p_ != '-' && !IsDigit(*p_)) return false;
  std::int64_t value = 0;
  const auto [next, error] = std::from_chars(p_, end_, value);
  if (error != std::errc{}) return false;
  if (next != end_ && (*next == '.' || *next == 'e' || *next == 'E')) return false;
  p_ = next;
  out = value;
  return true;
}

void Cursor::SkipString() {
  ++p_;
  for (;;) {
    p_ = SkipPlain<StringStops>(p_, end_);
    if (p_ == end_) return;  // not reached for validated text
    if (*p_++ == '"') return;
    ++p_;  // the escaped character; \u's hex digits are plain content
  }
}

bool IsScalarByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || c == 'E' || c == '+' || c == '-' || c == '.';
}

// At a value: steps over it whatever its depth. The text is valid, so counting brackets outside
// strings is enough and no stack is needed.
void Cursor::SkipValue() {
  std::size_t depth = 0;
  do {
    switch (*p_) {
      case '"':
        SkipString();
        break;
      case '[':
      case '{':
        ++depth;
        ++p_;
        break;
      case ']':
      case '}':
        --depth;
        ++p_;
        break;
      default:  // a number or literal, or separators and whitespace inside a container
        ++p_;
        while (p_ != end_ && IsScalarByte(*p_)) ++p_;
    }
  } while (depth > 0 && p_ != end_);
}

// One record field a member may select: exactly one of `integer` and `text` is set.
struct Field {
  std::string_view key;
  std::int64_t* integer = nullptr;
  std::string* text = nullptr;
};

const Field* SelectField(std::span<const Field> fields, std::string_view name) {
  for (const Field& field : fields) {
    if (EqualFold(name, field.key)) return &field;
  }
  return nullptr;
}

// At a member's value: null leaves the field as it is; a value of another kind fails.
bool StoreMember(Cursor& cursor, const Field& field) {
  if (cursor.Peek() == 'n') {
    cursor.Advance(4);
    return true;
  }
  if (field.integer != nullptr) return cursor.ReadInt64(*field.integer);
  if (cursor.Peek() != '"') return false;
  cursor.ReadString(*field.text);
  return true;
}

// At a member's name: selects a field by the unescaped name and stores or skips the value.
// `name` is scratch space reused across members.
bool DecodeMember(Cursor& cursor, std::span<const Field> fields, std::string& name) {
  cursor.ReadString(name);
  cursor.SkipWhitespace();
  cursor.Advance(1);  // colon
  cursor.SkipWhitespace();
  const Field* field = SelectField(fields, name);
  if (field != nullptr) return StoreMember(cursor, *field);
  cursor.SkipValue();
  return true;
}

// Validates `body`, then stores its members in document order (the last one for a field wins).
bool DecodeRecord(std::string_view body, std::span<const Field> fields) {
  if (!ValidateJson(body)) return false;
  Cursor cursor(body);
  cursor.SkipWhitespace();
  if (cursor.Peek() == 'n') return true;
  if (cursor.Peek() != '{') return false;
  cursor.Advance(1);
  cursor.SkipWhitespace();
  std::string name;
  while (cursor.Peek() != '}') {
    if (!DecodeMember(cursor, fields, name)) return false;
    cursor.SkipWhitespace();
    if (cursor.Peek() == ',') cursor.Advance(1);
    cursor.SkipWhitespace();
  }
  return true;
}

}  // namespace

bool ValidateJson(std::string_view text) {
  return Validator(text).Run();
}

bool DecodeRefundInfo(std::string_view body, RefundInfo& out) {
  const std::array<Field, 3> fields{{{"game_id", &out.Game_ID, nullptr},
                                     {"user_id", &out.User_ID, nullptr},
                                     {"refund_id", nullptr, &out.Refund_ID}}};
  return DecodeRecord(body, fields);
}

bool DecodeMsgInfo(std::string_view body, MsgInfo& out) {
  const std::array<Field, 1> fields{{{"msg", nullptr, &out.Msg}}};
  return DecodeRecord(body, fields);
}
