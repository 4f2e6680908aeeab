#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa::test {

// An RSA key pair of 512 bits made at test time, which signs the way the
// update server does.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // Upper-case hexadecimal, big-endian, as the test configuration holds it.
  std::string ModulusHex() const;
  std::string ExponentHex() const;

  // PKCS#1 v1.5 over the MD5 DigestInfo of `data`.
  std::vector<std::uint8_t> Sign(const std::vector<std::uint8_t>& data) const;
  // PKCS#1 v1.5 over `block` as it stands (e.g. a bare 16-byte digest).
  std::vector<std::uint8_t> SignBlock(const std::vector<std::uint8_t>& block) const;

 private:
  EVP_PKEY* key_;
};

std::vector<std::uint8_t> Md5(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> Bytes(const std::string& text);
// Two upper-case digits a byte, no separator.
std::string ToHex(const std::vector<std::uint8_t>& bytes);

}  // namespace vexa::test
