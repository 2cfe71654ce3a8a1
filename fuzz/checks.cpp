#include "checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

// Number of bytes a sequence with this lead byte has, or 0 for a byte that cannot lead one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Decodes the sequence of `length` bytes at `p` and judges the code point it spells: the shortest
// form for its value, not a surrogate and within Unicode.
bool ValidSequence(const unsigned char* p, std::size_t length) {
  static constexpr std::uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t code = p[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < kSmallest[length]) return false;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  return code <= 0x10FFFF;
}

}  // namespace

void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool IsWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const std::size_t length = SequenceLength(*p);
    if (length == 0 || length > left || !ValidSequence(p, length)) return false;
    p += length;
    left -= length;
  }
  return true;
}

}  // namespace fuzz
