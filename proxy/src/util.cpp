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

namespace {

bool IsContinuationByte(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The length of the UTF-8 character that begins at `at`, or 0 when the bytes
// there are not one: a stray or truncated sequence, an overlong form, a
// surrogate or a code point past U+10FFFF.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The bounds of the byte after the lead, which rule out the overlong forms,
  // the surrogates and what lies past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (at + 1 >= text.size()) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) {
    return 0;
  }
  for (std::size_t next = at + 2; next < at + length; ++next) {
    if (!IsContinuationByte(text, next)) {
      return 0;
    }
  }
  return length;
}

// Characters that some reader of the log takes for the end of a line: the C0
// controls and DEL, the C1 controls (NEL among them), and the line and
// paragraph separators.
bool BreaksLines(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    return lead < 0x20 || lead == 0x7F;
  }
  const auto second = static_cast<unsigned char>(character[1]);
  if (character.size() == 2) {
    return lead == 0xC2 && second <= 0x9F;
  }
  return character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9";
}

std::string Hex(unsigned value, int digits) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int digit = digits - 1; digit >= 0; --digit, value >>= 4) {
    text[static_cast<std::size_t>(digit)] = kHexDigits[value & 0x0F];
  }
  return text;
}

// A character of two or three bytes as its code point.
unsigned CodePoint(std::string_view character) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(character[at])); };
  if (character.size() == 2) {
    return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
}

// What the log holds for `unit`, a character or, when it is not one, a stray
// byte: itself, or its escape: \xNN for an ASCII control or a byte that is
// not UTF-8, \uNNNN for another character that breaks lines.
std::string Logged(std::string_view unit, bool character) {
  if (character && !BreaksLines(unit)) {
    return std::string(unit);
  }
  if (!character || unit.size() == 1) {
    return "\\x" + Hex(static_cast<unsigned char>(unit[0]), 2);
  }
  return "\\u" + Hex(CodePoint(unit), 4);
}

}  // namespace

std::string ClientTextForLog(std::string_view text) {
  std::string logged;
  std::size_t taken = 0;
  while (taken < text.size()) {
    const std::size_t length = CharacterLength(text, taken);
    const std::string unit = Logged(text.substr(taken, std::max<std::size_t>(length, 1)), length != 0);
    // The cut comes between characters and escapes, never inside one.
    if (logged.size() + unit.size() > kLoggedClientTextBytes) {
      break;
    }
    logged += unit;
    taken += std::max<std::size_t>(length, 1);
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
