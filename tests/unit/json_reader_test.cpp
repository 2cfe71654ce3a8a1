// The JSON reader: syntax, field choice, storing, unescaping, and the public test suite.
#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Holds the JSON reader to three duties: accept strict JSON and nothing else, store the right
// members, and turn string contents into well-formed UTF-8. Table rows go through ExpectDecodes,
// which runs both decodes on one body, because one may succeed where the other fails. ValidateJson
// is checked on syntax alone, with hand-written texts, a special byte moved through a string, and
// a directory of sample files. For raw bytes the expected text is computed by Repaired, which
// rests on IsWellFormedUtf8, so neither may borrow from the reader under test.
constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;

// Expected outcome of both decodes of one body; nullopt means the decode fails.
struct DecodeCase {
  std::string body;
  // Success with nothing stored is Refund("") here and "" below, which is not the same as nullopt:
  // {"refund_id":5} fails this decode, yet the message decode succeeds with an empty text.
  std::optional<RefundInfo> refund;
  std::optional<std::string> msg;
};

// Takes the id first so that both numbers can default to 0, while RefundInfo is filled with game,
// user, id. Swapping the two numbers would still compile.
RefundInfo Refund(std::string id, std::int64_t game = 0, std::int64_t user = 0) {
  return RefundInfo{game, user, std::move(id)};
}

// Makes control bytes and broken UTF-8 readable in failure output: "\xC3\xA9" becomes "c3 a9 ".
// The loop variable is unsigned because a negative char would index before kDigits.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15], ' '};
  return out;
}

// A failed ASSERT leaves just this function: the rest of that body's checks are skipped, and a
// caller's loop goes on to its next row.
void ExpectDecodes(const DecodeCase& c) {
  SCOPED_TRACE("body: " + c.body);
  RefundInfo refund;
  ASSERT_EQ(DecodeRefundInfo(c.body, refund), c.refund.has_value());
  if (c.refund) {
    EXPECT_EQ(refund.Game_ID, c.refund->Game_ID);
    EXPECT_EQ(refund.User_ID, c.refund->User_ID);
    EXPECT_EQ(Hex(refund.Refund_ID), Hex(c.refund->Refund_ID));
  }
  MsgInfo msg;
  ASSERT_EQ(DecodeMsgInfo(c.body, msg), c.msg.has_value());
  if (c.msg) {
    EXPECT_EQ(Hex(msg.Msg), Hex(*c.msg));
  }
}

TEST(Decode, FieldsKindsAndNames) {
  // nullopt converts to either optional, so one name serves both columns.
  const std::nullopt_t fail = std::nullopt;
  const DecodeCase cases[] = {
      // Which decode succeeds decides how the service treats the body.
      {R"({"msg":"hello"})", Refund(""), "hello"},
      {R"({"refund_id":"r1","msg":5})", Refund("r1"), fail},
      {R"({"msg":5})", Refund(""), fail},
      {R"({"refund_id":"","msg":"a"})", Refund(""), "a"},
      {R"({"refund_id":null,"msg":"a"})", Refund(""), "a"},
      {R"({"refund_id":5})", fail, ""},
      {R"({"msg":true})", Refund(""), fail},
      {R"({"msg":{}})", Refund(""), fail},
      {R"({"msg":[]})", Refund(""), fail},
      // Integer fields.
      {R"({"game_id":"12","refund_id":"x"})", fail, ""},
      {R"({"refund_id":"x","game_id":1.5})", fail, ""},
      {R"({"game_id":1e3})", fail, ""},
      {R"({"game_id":1.0})", fail, ""},
      {R"({"game_id":9223372036854775808})", fail, ""},
      {R"({"user_id":-9223372036854775809})", fail, ""},
      {R"({"user_id":99999999999999999999999})", fail, ""},
      {R"({"game_id":true})", fail, ""},
      {R"({"game_id":{}})", fail, ""},
      {R"({"game_id":[1]})", fail, ""},
      {R"({"game_id":-9223372036854775808,"user_id":9223372036854775807})", Refund("", kMin, kMax),
       ""},
      {R"({"game_id":-0,"user_id":7})", Refund("", 0, 7), ""},
      {R"({"game_id":7,"game_id":null})", Refund("", 7), ""},
      // Top-level kinds.
      {"null", Refund(""), ""},
      {" \t\r\nnull \t\r\n", Refund(""), ""},
      {"[]", fail, fail},
      {R"("msg")", fail, fail},
      {"1", fail, fail},
      {"true", fail, fail},
      {"false", fail, fail},
      {"{}", Refund(""), ""},
      // Syntax.
      {"", fail, fail},
      {" \t\r\n", fail, fail},
      {R"({"msg":"a"} {})", fail, fail},
      {R"({"msg":"a"} 1)", fail, fail},
      {R"({"msg":"a",})", fail, fail},
      {R"({"msg":"a"}/**/)", fail, fail},
      {R"({'msg':'a'})", fail, fail},
      {"\xEF\xBB\xBF{\"msg\":\"a\"}", fail, fail},
      {R"({"msg":"a","x":tru})", fail, fail},
      {" \t\r\n{ \"msg\" \t:\r\n\"a\" } \t\r\n", Refund(""), "a"},
      // Names.
      {R"({"MSG":"a"})", Refund(""), "a"},
      {"{\"m\xC5\xBFg\":\"a\"}", Refund(""), "a"},
      {R"({"m\u017fg":"a"})", Refund(""), "a"},
      {R"({"m\u0073g":"a"})", Refund(""), "a"},
      {R"({"REFUND_ID":"r","Game_Id":3,"uSER_id":4})", Refund("r", 3, 4), ""},
      {R"({"refund-id":"r","refundid":"r"," refund_id":"r","refund_id ":"r"})", Refund(""), ""},
      {R"({"msg\u0000":"a","ms":"b"})", Refund(""), ""},
      // Repeats: the last member for a field stays.
      {R"({"msg":"a","msg":"b"})", Refund(""), "b"},
      {R"({"msg":"a","MSG":"b"})", Refund(""), "b"},
      {R"({"msg":"a","msg":null})", Refund(""), "a"},
      {R"({"msg":"a","msg":1})", Refund(""), fail},
      {R"({"msg":1,"msg":"a"})", Refund(""), fail},
      // Skipped members of every kind, brackets and quotes inside strings included.
      {R"({"x":{"a":[1,-2.5e+3,{"b":"}]\"["}],"c":"]"},"y":[[],{}],"z":true,"msg":"ok"})",
       Refund(""), "ok"},
      {R"({"refund_id":"r","msg":{"deep":[[[null]]]}})", Refund("r"), fail},
      // Unescaping.
      {R"({"msg":"\"\\\/\b\f\n\r\t"})", Refund(""), "\"\\/\b\f\n\r\t"},
      {R"({"msg":"a\u0000b"})", Refund(""), "a\0b"s},
      {R"({"msg":"\u0054z9!qW4#v\u0042"})", Refund(""), std::string(GG)},
      {R"({"msg":"\u00e9\u00C9\u20AC"})", Refund(""), "\xC3\xA9\xC3\x89\xE2\x82\xAC"},
      {R"({"msg":"\ud83d\ude00"})", Refund(""), "\xF0\x9F\x98\x80"},
      {R"({"msg":"\ud83d"})", Refund(""), "\xEF\xBF\xBD"},
      {R"({"msg":"\ude00\ud83d"})", Refund(""), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"msg":"\ud83d\u0041"})", Refund(""),
       "\xEF\xBF\xBD"
       "A"},
      {R"({"msg":"\ud83d\ud83d\ude00"})", Refund(""), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"msg":"\ud83dx\ude00"})", Refund(""), "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"{\"msg\":\"\xFF\"}", Refund(""), "\xEF\xBF\xBD"},
      {"{\"msg\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"}", Refund(""), "\xC3\xA9\xF0\x9F\x98\x80\x7F"},
      {"{\"msg\":\"\xE0\xA0\x41\"}", Refund(""),
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"{\"msg\":\"\xC0\x80\"}", Refund(""), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"msg\":\"\xED\xA0\x80\"}", Refund(""), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"msg\":\"\xF4\x90\x80\x80\"}", Refund(""),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"msg\":\"\xE2\x82\"}", Refund(""), "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const DecodeCase& c : cases) ExpectDecodes(c);
}

TEST(Decode, SyntaxErrorStoresNothing) {
  MsgInfo msg;
  // The valid "msg" member comes before the mismatched bracket, so a decode that stored members as
  // it met them would leave "a" behind.
  EXPECT_FALSE(DecodeMsgInfo(R"({"msg":"a","x":[}])", msg));
  EXPECT_EQ(msg.Msg, "");
}

TEST(Decode, DeepNestingUnderUnknownKey) {
  // Each level opens an array and an object, so the value nests 200,000 containers deep. A reader
  // that recursed once per container could exhaust the stack.
  constexpr int kDepth = 100000;
  std::string nested;
  for (int i = 0; i < kDepth; ++i) nested += R"([{"k":)";
  // The innermost value is a string holding ]}, which must not be counted as closing brackets.
  nested += R"("]}")";
  for (int i = 0; i < kDepth; ++i) nested += "}]";
  ExpectDecodes({R"({"x":)" + nested + R"(,"msg":"deep"})", Refund(""), "deep"});

  // One closing bracket short, and crossed brackets at the bottom.
  const std::string open(kDepth, '[');
  // The final } arrives while one array is still open, so counting brackets without remembering
  // their kind would not be enough to place the error.
  EXPECT_FALSE(ValidateJson(R"({"x":)" + open + std::string(kDepth - 1, ']') + "}"));
  // Here the totals of opening and closing brackets agree; just the kind is wrong, as ] meets the
  // open object. The line after it shows that the same depth passes when properly closed.
  EXPECT_FALSE(ValidateJson(open + "{]" + std::string(kDepth, ']')));
  EXPECT_TRUE(ValidateJson(open + std::string(kDepth, ']')));
}

TEST(Validate, StrictGrammar) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"\"\xFF\xC0\x80\"", true},  // raw high bytes in strings are not checked
      {"\"\x7F\"", true},
      {"\"\x1F\"", false},
      {"\"\t\"", false},
      {"[\xFF]", false},
      {"\xEF\xBB\xBF{}", false},
      {R"("\uABcd\u0000\ud800")", true},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\x")", false},
      {R"("\U0041")", false},
      {"\f1", false},
      {"\xC2\xA0"
       "1",
       false},
      {"-0.0e-0", true},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1E+", false},
      {"TRUE", false},
      {"nul", false},
      {"nulll", false},
      {"[1 2]", false},
      {R"({"a" 1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({1:2})", false},
      {"[1,,2]", false},
      {"[", false},
      {"]", false},
      {"\"abc", false},
      {"{\"a\":1}\0"s, false},
  };
  // Printed as hex because several texts hold control bytes, a NUL or invalid UTF-8.
  for (const Case& c : cases) EXPECT_EQ(ValidateJson(c.text), c.valid) << Hex(c.text);
}

// Scans of string contents work on whole words: a special byte must be seen at every offset.
TEST(Validate, SpecialByteAtEveryOffset) {
  // Twenty offsets span two 8-byte words and part of a third, so both the word steps and the
  // leftover bytes at the end are exercised.
  for (std::size_t k = 0; k < 20; ++k) {
    // The two fillers add up to 19 bytes, so the special byte moves while the string's length
    // stays the same.
    const std::string before(k, 'a'), after(19 - k, 'z');
    SCOPED_TRACE(k);
    EXPECT_FALSE(ValidateJson('"' + before + '\x1F' + after + '"'));
    // The middle quote ends the string early, and what follows is stray text. At k = 19 that is a
    // lone extra quote.
    EXPECT_FALSE(ValidateJson('"' + before + '"' + after + '"'));
    // The backslash is followed by z, which is no valid escape. At k = 19 it escapes the closing
    // quote instead, leaving the string unterminated.
    EXPECT_FALSE(ValidateJson('"' + before + '\\' + after + '"'));
    EXPECT_FALSE(ValidateJson('"' + before + after));
    EXPECT_TRUE(ValidateJson('"' + before + '\xFF' + after + '"'));
    EXPECT_TRUE(ValidateJson('"' + before + ' ' + after + '"'));
    MsgInfo msg;
    ASSERT_TRUE(DecodeMsgInfo(R"({"msg":")" + before + R"(\n)" + after + R"("})", msg));
    EXPECT_EQ(msg.Msg, before + '\n' + after);
    // The two-byte character also falls across word boundaries as k grows. Since msg still holds
    // the previous result, this shows as well that a decode replaces the old text.
    ASSERT_TRUE(DecodeMsgInfo("{\"msg\":\"" + before + "\xC3\xA9" + after + "\"}", msg));
    EXPECT_EQ(msg.Msg, before + "\xC3\xA9" + after);
  }
}

// Binary mode keeps line endings and control bytes as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Validate, JsonTestSuite) {
  const std::filesystem::path dir = JSON_TEST_SUITE_DIR;
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no test suite at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadFile(entry.path());
    const bool valid = ValidateJson(text);
    // The prefix carries the verdict: y_ must be accepted and n_ refused. Files with another
    // prefix may go either way and are held just to the rule below.
    if (name.starts_with("y_") || name.starts_with("n_")) {
      EXPECT_EQ(valid, name.starts_with("y_")) << name;
    }
    // A decode never succeeds on text the validator refuses.
    RefundInfo refund;
    MsgInfo msg;
    if (!valid) {
      EXPECT_FALSE(DecodeRefundInfo(text, refund) || DecodeMsgInfo(text, msg)) << name;
    }
    ++files;
  }
  // An existing but empty directory would otherwise pass without testing anything.
  EXPECT_GT(files, 0);
}

// Independent check: decodes each sequence and rejects overlongs, surrogates and values past
// U+10FFFF.
bool IsWellFormedUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // such as 0x80, or 0xF8 and above, matches no pattern and gives 0.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 that is 3, and the loop then makes 3 << 6 | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int j = 1; j < len; ++j) {
      const auto c = static_cast<unsigned char>(s[i + j]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Smallest value that needs each length, indexed by len; entry 0 is filler. C0 80 decodes to
    // 0, below 0x80, so it is refused as overlong.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// What the decoder must store for raw bytes: at each position the shortest well-formed prefix,
// else one U+FFFD for the byte.
std::string Repaired(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    // Tries one to four bytes and ends at 5 if none is well formed. substr stops at the end of the
    // text, so a cut-off sequence there fails at each length too.
    std::size_t len = 1;
    while (len <= 4 && !IsWellFormedUtf8(raw.substr(i, len))) ++len;
    if (len > 4 || i + len > raw.size()) {
      out += "\xEF\xBF\xBD";
      // Step over one byte only, so that the next may start a sequence of its own: E0 A0 41 gives
      // two replacements and then A.
      len = 1;
    } else {
      out += raw.substr(i, len);
    }
    i += len;
  }
  return out;
}

// The contents are spliced in unescaped, so a backslash starts a JSON escape and a bare quote
// would end the string. EXPECT is used because ASSERT cannot appear in a function that returns a
// value.
std::string DecodeMsg(const std::string& raw_contents) {
  MsgInfo msg;
  EXPECT_TRUE(DecodeMsgInfo("{\"msg\":\"" + raw_contents + "\"}", msg)) << Hex(raw_contents);
  return msg.Msg;
}

TEST(Decode, StoredStringsAreWellFormedUtf8) {
  // Cut-off and stray bytes, the highest code point both raw and as a surrogate pair, and lone
  // surrogates. The last entry puts an escape between C3 and A9, which must not be joined across
  // it.
  const std::string nasty[] = {
      "\xF8\x88\x80\x80\x80",
      "\xF0\x9F\x98",
      "\x80\xBF\xC2",
      "\xEF\xBF\xBE\xF4\x8F\xBF\xBF",
      R"(\udbff\udfff\udc00\ud800\u0000)",
      "\xC3\\u00e9\xA9",
  };
  for (const std::string& raw : nasty) EXPECT_TRUE(IsWellFormedUtf8(DecodeMsg(raw))) << Hex(raw);

  // Two raw high bytes and a tail: well-formed sequences are copied and every other byte is
  // replaced on its own.
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0x80; b < 0x100; ++b) {
      // The tails end the text, supply a third byte, supply a third and fourth, or interrupt with
      // ASCII. With 128 values for each of two bytes that makes 65,536 bodies.
      for (const char* tail : {"", "\x80", "\xBF\x80", "A"}) {
        const std::string raw = std::string{static_cast<char>(a), static_cast<char>(b)} + tail;
        // ASSERT stops at the first mismatch instead of reporting thousands that share one cause.
        ASSERT_EQ(Hex(DecodeMsg(raw)), Hex(Repaired(raw)));
      }
    }
  }
}

}  // namespace
