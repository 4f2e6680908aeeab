/*
 * Test helpers: a match of text against a shape, one character at a time, reading and writing
 * whole files, and a sum of the counts that the proxy's log lines give for one kind of left-out
 * line.
 */
#include "test_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vexa::proxy::testing {

bool HasShape(std::string_view text, std::string_view shape) {
  // Each shape character stands for exactly one text character, so the lengths must agree.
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
  // A failed write shows only in the stream's state after it.
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::size_t CountedAsLeftOut(std::string_view log, std::string_view kind) {
  constexpr std::string_view kCountLine = "Left out the lines of ";
  std::size_t counted = 0;
  // Each search starts one past the last hit, so every count line in the log is visited.
  for (std::size_t at = log.find(kCountLine); at != std::string_view::npos; at = log.find(kCountLine, at + 1)) {
    const std::string_view line = log.substr(at, log.find('\n', at) - at);
    // The number comes right before the kind's name, after the line's start
    // or a separator.
    const auto named = line.find(" " + std::string(kind));
    if (named == std::string_view::npos) {
      continue;
    }
    // The number lies between the last space before the kind and the kind itself: in "lines of 12
    // connections opened and 40 messages that…", with the kind "messages that…", this gives 40.
    const auto number = line.rfind(' ', named - 1);
    counted += std::stoul(std::string(line.substr(number + 1, named - number - 1)));
  }
  return counted;
}

}  // namespace vexa::proxy::testing
