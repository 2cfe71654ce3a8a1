// Fuzz target for the JSON reader: the whole input is one request body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "json_reader.hpp"

using fuzz::Check;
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
  CheckDecodes(body, valid);
  if (valid) CheckSkipping(body);
  return 0;
}
