#include "json_reader.hpp"

bool ValidateJson(std::string_view) { return false; }
bool DecodeRefundInfo(std::string_view, RefundInfo&) { return false; }
bool DecodeMsgInfo(std::string_view, MsgInfo&) { return false; }
