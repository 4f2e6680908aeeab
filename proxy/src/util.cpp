#include "util.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "file_io_exception.h"

namespace vexa::proxy::util {

std::string GenerateUuid() {
  uuid_t uuid;
  // The kernel's random bytes in one call: the C library's generator seeds
  // itself anew from the clock and the process's ids at every call, which
  // cost every message a handful of system calls on the proxy thread. Where
  // the kernel has no getrandom (before 3.17), the library's way stands in.
  if (::getrandom(uuid, sizeof uuid, 0) == static_cast<ssize_t>(sizeof uuid)) {
    // Version 4 (random) in the variant of RFC 4122, as the library makes them.
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
  } else {
    uuid_generate(uuid);
  }
  // uuid_unparse writes 36 characters and a terminating zero.
  std::array<char, 37> text{};
  uuid_unparse(uuid, text.data());
  return std::string(text.data(), 36);
}

double GetCurrentEpochTimeMillis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return static_cast<double>(micros / 1000);
}

std::string ClientTextForLog(std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string logged;
  std::size_t taken = 0;
  for (; taken < text.size(); ++taken) {
    const auto byte = static_cast<unsigned char>(text[taken]);
    const bool control = byte < 0x20 || byte == 0x7F;
    if (logged.size() + (control ? 4 : 1) > kLoggedClientTextBytes) {
      break;
    }
    if (control) {
      logged += "\\x";
      logged += kHexDigits[byte >> 4];
      logged += kHexDigits[byte & 0x0F];
    } else {
      logged += static_cast<char>(byte);
    }
  }
  if (taken < text.size()) {
    logged += " ... (" + std::to_string(text.size()) + " bytes)";
  }
  return logged;
}

bool IsStringEmptyOrWhitespace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    throw FileIoException("Unable to open and read the provided file.", path);
  }
  // The stream's read turns a failing read(2) (a folder, a /proc file whose
  // process ended after the open) into badbit; reading the buffer directly
  // would let the buffer's own exception through.
  std::string contents;
  std::array<char, 4096> chunk{};
  while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
    contents.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) {
    throw FileIoException("Unable to open and read the provided file.", path);
  }
  return contents;
}

bool IsFileEmptyOrWhitespace(const std::string& path) { return IsStringEmptyOrWhitespace(ReadFile(path)); }

}  // namespace vexa::proxy::util
