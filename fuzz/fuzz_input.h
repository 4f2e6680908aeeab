#pragma once

// Reads a fuzz input as a sequence of small values, so that one input can
// drive several calls. Running out of bytes yields zeros and empty texts, never
// an error: every input is a valid script.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool Empty() const { return rest_.empty(); }

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }

  bool Bool() { return (Byte() & 1) != 0; }

  std::uint32_t U32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return value;
  }

  // A text of at most `max` bytes whose length comes first (one byte).
  std::string Text(std::size_t max = 255) { return Take(std::min<std::size_t>(Byte(), max)); }

  // A text of at most 65535 bytes whose length comes first (two bytes).
  std::string LongText() {
    const std::size_t length = static_cast<std::size_t>(Byte()) << 8 | Byte();
    return Take(length);
  }

  std::string Rest() { return Take(rest_.size()); }

 private:
  std::string Take(std::size_t count) {
    count = std::min(count, rest_.size());
    std::string taken(rest_.substr(0, count));
    rest_.remove_prefix(count);
    return taken;
  }

  std::string_view rest_;
};

// Splits `data` at each `separator` into at most `parts` pieces (the last one
// keeps any further separators); missing pieces are empty. Lets a readable
// seed hold several files.
inline std::vector<std::string> SplitInput(std::string_view data, std::string_view separator,
                                           std::size_t parts) {
  std::vector<std::string> pieces;
  while (pieces.size() + 1 < parts) {
    const std::size_t at = data.find(separator);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(data.substr(0, at));
    data.remove_prefix(at + separator.size());
  }
  pieces.emplace_back(data);
  pieces.resize(parts);
  return pieces;
}

}  // namespace vexa::fuzz
