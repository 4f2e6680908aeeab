#include "test_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexa::proxy::testing {

bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool matches = shape[i] == '9'   ? digit
                         : shape[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                                           : c == shape[i];
    if (!matches) {
      return false;
    }
  }
  return true;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace vexa::proxy::testing
