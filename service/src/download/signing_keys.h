#pragma once

#include <cstdint>
#include <vector>

namespace vexa::service {

// The RSA public keys that firmware signatures are checked with: one modulus
// for production files, one for test files, and the exponent they share, each
// as an unsigned big-endian number.
struct SigningKeys {
  std::vector<std::uint8_t> modulus;
  // Empty when the test key is turned off.
  std::vector<std::uint8_t> test_modulus;
  std::vector<std::uint8_t> exponent;

  // The keys of the test configuration ("signing_modulus",
  // "signing_test_modulus", "signing_exponent", hexadecimal), each falling
  // back to its built-in default when the setting is absent.
  static SigningKeys FromTestConfig();
};

}  // namespace vexa::service
