#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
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
  // The download's rule, in one pass over the file: the production key,
  // else the test key.
  bool ValidateWithEitherKey(const std::string& data_path, const std::string& signature_path) const;

  bool ValidateSignature(const std::vector<std::uint8_t>& data,
                         const std::vector<std::uint8_t>& signature, bool test_key) const;

  // The public key, or null when the chosen modulus is not configured or not
  // a key.
  EvpPkeyPtr GenerateRSA(bool test_key) const;

 private:
  bool ValidateFile(const std::string& data_path, const std::string& signature_path,
                    std::initializer_list<bool> test_keys) const;
  // The keys asked for that can be built, in the order asked.
  std::vector<EvpPkeyPtr> Keys(std::initializer_list<bool> test_keys) const;

  SigningKeys keys_;
};

}  // namespace vexa::service
