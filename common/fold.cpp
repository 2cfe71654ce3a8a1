// Case-insensitive name matching under simple case folding.
#include "fold.hpp"

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads one folded character of `name` at `i`, advancing `i`. Returns 0 for a character that can
// never equal an ASCII field character (any other non-ASCII sequence or a stray byte).
char NextFolded(std::string_view name, std::size_t& i) {
  const auto b = static_cast<unsigned char>(name[i]);
  if (b < 0x80) {
    ++i;
    return LowerAscii(static_cast<char>(b));
  }
  // U+017F is C5 BF; U+212A is E2 84 AA.
  if (name.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return 's';
  }
  if (name.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'k';
  }
  ++i;
  while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  return 0;
}

}  // namespace

bool EqualFold(std::string_view name, std::string_view field) {
  if (name == field) return true;
  std::size_t i = 0;
  for (char want : field) {
    if (i >= name.size()) return false;
    const char got = NextFolded(name, i);
    if (got == 0 || got != LowerAscii(want)) return false;
  }
  return i == name.size();
}
