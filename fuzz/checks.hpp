// Property checks shared by the fuzz targets. A failed check aborts, which libFuzzer reports as a
// crash and keeps the input that caused it.
#pragma once

#include <string_view>

namespace fuzz {

// Writes `what` to standard error and aborts when `ok` is false.
void Check(bool ok, std::string_view what);

// True when `text` is well-formed UTF-8 (RFC 3629): no stray continuation bytes, no cut
// sequences, no overlong forms, no encoded surrogates, nothing above U+10FFFF. Written apart from
// the units' own decoders so it can judge them.
bool IsWellFormedUtf8(std::string_view text);

}  // namespace fuzz
