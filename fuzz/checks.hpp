// Property checks shared by the fuzz targets. A failed check aborts, which libFuzzer reports as a
// crash and keeps the input that caused it. The UTF-8 helpers are written apart from the units'
// own decoders so they can judge them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// Writes `what` to standard error and aborts when `ok` is false.
void Check(bool ok, std::string_view what);

// Length of the well-formed UTF-8 sequence (RFC 3629) at the start of `text`, with its code point
// in `code`; 0 when none starts there (a stray continuation byte, a cut sequence, an overlong
// form, an encoded surrogate or a code point above U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, char32_t& code);

// True when all of `text` is well-formed UTF-8.
bool IsWellFormedUtf8(std::string_view text);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF, not a surrogate).
void AppendUtf8(std::string& out, char32_t code);

}  // namespace fuzz
