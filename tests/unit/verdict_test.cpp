// What "/" decides for a body.
#include "verdict.hpp"

#include <gtest/gtest.h>

namespace {

// One request body with the verdict and text DecideReply must give for it; text stays empty for
// verdicts that carry none.
struct Case {
  std::string body;
  Verdict verdict;
  std::string text;
};

TEST(DecideReply, OutcomeRows) {
  const std::string word = "Tz9!qW4#vB";
  const Case cases[] = {
      {"", Verdict::Greeting, ""},
      {"   ", Verdict::BadRefund, ""},
      {"not json", Verdict::BadRefund, ""},
      {R"({"msg":"hi","game_id":"7"})", Verdict::BadRefund, ""},
      {R"({"refund_id":"r-1","msg":"hi"})", Verdict::Refund, "r-1"},
      {R"({"refund_id":"r-1","msg":5})", Verdict::Refund, "r-1"},
      {R"({"msg":5})", Verdict::BadMsg, ""},
      {"{}", Verdict::NullMsg, ""},
      {"null", Verdict::NullMsg, ""},
      {R"({"refund_id":"","msg":""})", Verdict::NullMsg, ""},
      {R"({"msg":"Tz9!qW4#vB"})", Verdict::Shutdown, word},
      {R"({"msg":"Tz9!q\u0057\u0034#vB"})", Verdict::Shutdown, word},
      {R"({"msg":"tz9!qW4#vB"})", Verdict::Message, "tz9!qW4#vB"},
      {R"({"msg":" Tz9!qW4#vB"})", Verdict::Message, " Tz9!qW4#vB"},
      {R"({"msg":"hello"})", Verdict::Message, "hello"},
  };
  for (const auto& c : cases) {
    const Decision d = DecideReply(c.body, word);
    EXPECT_EQ(d.verdict, c.verdict) << c.body;
    EXPECT_EQ(d.text, c.text) << c.body;
  }
}

TEST(DecideReply, EmptyShutdownWordNeverMatches) {
  // An empty msg equals the empty word, yet must not shut the service down.
  EXPECT_EQ(DecideReply(R"({"msg":""})", "").verdict, Verdict::NullMsg);
  EXPECT_EQ(DecideReply(R"({"msg":"x"})", "").verdict, Verdict::Message);
}

// What RefundLogLine adds to a line the handler has begun with its tag and stamp, which stay as
// they were.
std::string Appended(std::string_view refund_id) {
  const std::string begun = "[Server] 2024/01/02 03:04:05 ";
  const std::string line = RefundLogLine(refund_id, begun);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(line.starts_with(begun)) << line;
  return line.substr(begun.size());
}

TEST(RefundLogLine, EscapesEverythingThatCouldForgeALine) {
  EXPECT_EQ(Appended("abc-1"), "Refund ID: abc-1");
  EXPECT_EQ(Appended("a\nb\rc\td"), "Refund ID: a\\nb\\rc\\td");
  // The length 6 keeps the NUL, where a plain literal would end after x.
  EXPECT_EQ(Appended(std::string("x\0y\x1b\x7f\\", 6)), "Refund ID: x\\x00y\\x1b\\x7f\\\\");
  // UTF-8 bytes pass through unescaped.
  EXPECT_EQ(Appended("caf\xC3\xA9"), "Refund ID: caf\xC3\xA9");
}

}  // namespace
