// What "/" decides for a body: the two decodes, the empty message, the shutdown word.
#include "verdict.hpp"

#include "json_reader.hpp"

Decision DecideReply(std::string_view body, std::string_view shutdown_word) {
  if (body.empty()) return {Verdict::Greeting, {}};
  RefundInfo refund_info;
  // The refund decode runs first on every non-empty body, so a message must pass it too: it goes
  // on to the second decode only when its Refund_ID comes out empty.
  if (!DecodeRefundInfo(body, refund_info)) return {Verdict::BadRefund, {}};
  if (!refund_info.Refund_ID.empty()) return {Verdict::Refund, std::move(refund_info.Refund_ID)};
  MsgInfo msg_info;
  if (!DecodeMsgInfo(body, msg_info)) return {Verdict::BadMsg, {}};
  if (msg_info.Msg.empty()) return {Verdict::NullMsg, {}};
  if (msg_info.Msg == shutdown_word) return {Verdict::Shutdown, std::move(msg_info.Msg)};
  return {Verdict::Message, std::move(msg_info.Msg)};
}

namespace {

constexpr std::string_view kRefundPrefix = "Refund ID: ";

}  // namespace

std::size_t RefundLogSize(std::string_view refund_id) {
  return kRefundPrefix.size() + refund_id.size();
}

std::string RefundLogLine(std::string_view refund_id, std::string line) {
  static constexpr char kHex[] = "0123456789abcdef";
  line.reserve(line.size() + RefundLogSize(refund_id) + 1);
  line.append(kRefundPrefix);
  for (const char c : refund_id) {
    // Where char is signed, a byte from 0x80 up is negative and would count as below 0x20; as
    // unsigned, UTF-8 text passes through unchanged.
    const auto b = static_cast<unsigned char>(c);
    // Doubling the backslash keeps a typed backslash and n distinct from an escaped line feed.
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      line += "\\x";
      // High four bits first: 0x1B gives digits 1 and b, so \x1b.
      line += kHex[b >> 4];
      line += kHex[b & 0x0F];
    } else {
      line += c;
    }
  }
  return line;
}
