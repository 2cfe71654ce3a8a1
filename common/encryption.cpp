// HMAC-MD5 of a message with OpenSSL, as 32 lowercase hexadecimal characters.
#include "encryption.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

std::string CalcHmac(std::string_view data, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The one-shot HMAC keeps its whole state on this call's stack, so concurrent calls share
  // nothing. With MD5 it only fails on allocation failure inside libcrypto, which it never makes.
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 0x0F];
  }
  return out;
}
