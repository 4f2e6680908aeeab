#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/signing_keys.h"

namespace vexa::service {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Checks the RSA signatures (PKCS#1 v1.5 over MD5) that the update server
// publishes beside each file. MD5 and 512-bit keys are what the server signs
// with, so they stay.
class SignatureVerifier {
 public:
  explicit SignatureVerifier(SigningKeys keys);

  // `signature_path` holds the signature as hexadecimal text, most
  // significant byte first, nothing else; a signature stored least
  // significant byte first is accepted too.
  bool ValidateSignature(const std::string& data_path, const std::string& signature_path,
                         bool test_key) const;

  bool ValidateSignature(const std::vector<std::uint8_t>& data,
                         const std::vector<std::uint8_t>& signature, bool test_key) const;

  // The public key, or null when the chosen modulus is not configured or not
  // a key.
  EvpPkeyPtr GenerateRSA(bool test_key) const;

 private:
  SigningKeys keys_;
};

}  // namespace vexa::service
