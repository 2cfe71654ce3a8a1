// Case-insensitive name matching.
#include "fold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FoldCase {
  std::string name;
  std::string field;
  bool equal;
};

TEST(EqualFold, Table) {
  using namespace std::string_literals;
  const FoldCase cases[] = {
      {"msg", "msg", true},
      {"MSG", "msg", true},
      {"mSg", "MSG", true},
      {"REFUND_ID", "refund_id", true},
      {"m\xC5\xBFg", "msg", true},           // U+017F long s
      {"US\xC5\xBFR_ID", "user_id", false},  // long s where the key has an e
      {"u\xC5\xBF"
       "er_id",
       "user_id", true},
      {"\xE2\x84\xAA", "k", true},  // U+212A Kelvin sign
      {"\xE2\x84\xAA", "K", true},
      {"\xE2\x84\xAA", "s", false},
      {"\xC5\xBF", "k", false},
      {"\xC4\xB1", "i", false},  // dotless i folds only under Turkic rules
      {"\xC4\xB0", "i", false},  // dotted capital I has no simple folding
      {"\xC5", "s", false},      // truncated long s
      {"\xBF", "s", false},      // stray continuation byte
      {"ms", "msg", false},
      {"msgs", "msg", false},
      {"", "msg", false},
      {"", "", true},
      {" msg", "msg", false},
      {"msg\0"s, "msg", false},
      {"refund-id", "refund_id", false},
      {"refundid", "refund_id", false},
      {"@", "`", false},  // differ by 0x20 but are not letters
      {"[", "{", false},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(EqualFold(c.name, c.field), c.equal) << '"' << c.name << "\" vs \"" << c.field << '"';
  }
}

}  // namespace
