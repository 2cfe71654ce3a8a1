// What "/" decides for a request body, up to the point where a message must wait for a slot.
// Shared by the service and the preview tool so the two can never disagree.
#pragma once

#include <string>
#include <string_view>

// The outcome for a body that was read whole.
enum class Verdict {
  Greeting,   // empty body: 200 "Hello World"
  Refund,     // refund record with an identifier: 200 "Success Get Refund ID"
  BadRefund,  // not a refund record: 400
  BadMsg,     // a refund record but not a message record: 400
  NullMsg,    // empty message: 400
  Shutdown,   // the shutdown word: the process ends
  Message,    // a message to digest after the delay
};

struct Decision {
  Verdict verdict = Verdict::BadRefund;
  std::string text;  // the refund identifier (Refund) or the message (Message, Shutdown)
};

// Decodes `body` first as a refund record, then as a message record, and compares the message
// with `shutdown_word` (an empty word never matches, since an empty message is refused first).
Decision DecideReply(std::string_view body, std::string_view shutdown_word);

// Appends the refund log line to `out` (a line already begun with its tag and stamp), with bytes
// below 0x20, 0x7F and the backslash escaped, so a client can never split or forge log lines
// through its identifier. What it appends when nothing needs escaping is
// kRefundLogPrefix.size() + refund_id.size() bytes long.
void AppendRefundLogLine(std::string& out, std::string_view refund_id);
inline constexpr std::string_view kRefundLogPrefix = "Refund ID: ";
