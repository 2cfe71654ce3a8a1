// Name matching shared by the JSON reader and the configuration reader.
#pragma once

#include <string_view>

// True when `name` (UTF-8, possibly ill-formed) equals the ASCII field name `field` under Unicode
// simple case folding. Only ASCII letters, U+017F (long s) and U+212A (Kelvin sign) fold onto
// ASCII, so those are the only characters that may differ from `field` in their bytes.
bool EqualFold(std::string_view name, std::string_view field);
