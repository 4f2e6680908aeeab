/*
 * Converts bytes to two lower-case hex digits each, high half first, and parses such text back
 * pair by pair.
 */
#include "hex_text.h"

namespace vexa::proxy::testing {

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Stopping at i + 1 < size drops an odd last digit: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace vexa::proxy::testing
