// The digest against known HMAC-MD5 values.
#include "encryption.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds CalcHmac a table of keys and messages and compares the result with lowercase hex digests.
// The table lists the key first, while CalcHmac takes the message first, so the loop swaps them. A
// second test ties the one-argument form to kDefaultDigestKey.
struct Vector {
  std::string key;
  std::string data;
  const char* digest;
};

// The published HMAC-MD5 test vectors, then the built-in key on a few messages.
TEST(CalcHmac, KnownVectors) {
  // Longer than MD5's 64-byte block, so HMAC must hash this key before padding it.
  const std::string aa80(80, '\xaa');
  std::string key4;
  for (char c = 1; c <= 25; ++c) key4 += c;
  const Vector vectors[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {aa80, "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"kpx", "hello", "1461af3448e879a48d7079a30c2d29ae"},
      {"kpx", std::string("a\0b", 3), "209cab1a1c941f3fd0681ee8532d01c1"},
      {"kpx", "", "f7e473727fbc69da2c32fc1f9096ed90"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(CalcHmac(v.data, v.key), v.digest) << v.data;
  }
}

TEST(CalcHmac, DefaultKeyIsBuiltIn) {
  EXPECT_EQ(CalcHmac("hello"), CalcHmac("hello", kDefaultDigestKey));
  // Without this, a CalcHmac that ignored its key argument would still pass the equality above.
  EXPECT_NE(CalcHmac("hello"), CalcHmac("hello", "abc"));
}

}  // namespace
