// The digest a message is answered with.
#pragma once

#include <string>
#include <string_view>

#include "var.hpp"

// HMAC-MD5 of `data` (every byte, zero bytes included) under `key`, as 32 lowercase hex digits.
// Cannot fail; keeps no state between calls.
std::string CalcHmac(std::string_view data, std::string_view key = kDefaultDigestKey);
