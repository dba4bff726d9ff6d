// Test bytes shared by the unit and black-box tests: pictures of any size
// and the Base64 text the program must send for them.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <random>
#include <string>

namespace test_bytes {

// Standard Base64 with "=" padding, by OpenSSL as the program encodes it.
inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `n` bytes of every value, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

}  // namespace test_bytes
