#pragma once

// Reads numbers and bytes back from the texts the decoders hand out, so a
// target can compare them with what the device sent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::fuzz {

// The `count` numbers of a text "a.b.c" (decimal digits only), or nothing.
inline std::optional<std::vector<long>> VersionNumbers(const std::string& text, std::size_t count) {
  std::vector<long> numbers;
  std::size_t start = 0;
  while (numbers.size() < count) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string piece = text.substr(start, end - start);
    if (piece.empty() || piece.size() > 10 || piece.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    numbers.push_back(std::stol(piece));
    start = end + 1;
  }
  if (start != text.size() + 1) return std::nullopt;
  return numbers;
}

// The bytes of a text of hexadecimal pairs (either case), with a ':' after
// each pair whose 0-based number `separated_after` lists (but the last).
inline std::optional<std::vector<std::uint8_t>> HexPairs(const std::string& text,
                                                         const std::vector<std::size_t>& separated_after) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 2 > text.size() || digit(text[i]) < 0 || digit(text[i + 1]) < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    i += 2;
    const bool separated =
        std::find(separated_after.begin(), separated_after.end(), bytes.size() - 1) != separated_after.end();
    if (separated && i < text.size()) {
      if (text[i] != ':') return std::nullopt;
      ++i;
    }
  }
  return bytes;
}

// A ':' after every pair.
inline std::optional<std::vector<std::uint8_t>> ColonHexPairs(const std::string& text) {
  std::vector<std::size_t> every(text.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  return HexPairs(text, every);
}

}  // namespace vexa::fuzz
