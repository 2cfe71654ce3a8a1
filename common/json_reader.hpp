// Strict JSON validation and decoding of a request body into the two records. Pure: no I/O.
#pragma once

#include <string_view>

#include "var.hpp"

// True when `text` is exactly one valid JSON value with optional surrounding whitespace.
// Iterative: nesting depth costs heap memory, never call stack.
bool ValidateJson(std::string_view text);

// Decode `body` into `out` (a freshly made record). False is the single failure outcome: the
// caller must then use nothing of `out` (a syntax error stores nothing, but a member of the wrong
// kind fails after earlier members were stored). A top-level null succeeds and stores nothing.
bool DecodeRefundInfo(std::string_view body, RefundInfo& out);
bool DecodeMsgInfo(std::string_view body, MsgInfo& out);
