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

// The refund log line, the one place it is made: "Refund ID: " and the identifier, with bytes below
// 0x20, 0x7F and the backslash escaped, so a client can never split or forge log lines through its
// identifier. Appended to `line`, empty or begun by a logger with its tag and stamp, with room
// reserved for the whole of it and the line feed that ends a log line, so a long identifier is
// copied once.
std::string RefundLogLine(std::string_view refund_id, std::string line = {});
// The size of that message when nothing in `refund_id` needs escaping: what a logger's begun line
// reserves for it, so that the message is appended without a second allocation.
std::size_t RefundLogSize(std::string_view refund_id);
