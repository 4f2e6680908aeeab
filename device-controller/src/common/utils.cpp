/*
 * Implements the controller's free helpers on top of a few private building blocks. DigitValue,
 * SkipHexPrefix and ParseInt give every integer parser the same strtol-like grammar, PieceAsInt
 * turns a version piece into a number with 0 for anything unreadable, and Hex2 and kHexDigits
 * produce lower-case hexadecimal text. The version helpers split texts with SplitString and read
 * their pieces through StringToInt, so a version piece parses the same way everywhere. File reads
 * use the standard streams, and time and sleeping call only clock::SystemNow and clock::SleepFor.
 * No function keeps state between calls.
 */
#include "common/utils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "common/clock.h"
#include "common/device_types.h"

namespace device::utils {
namespace {

// Indexed by a 4-bit value, so only indices 0 to 15 are used; the array's trailing '\0' is never
// read.
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts both letter cases; 'b' gives 11 in base 16 but nothing in base 10, which ends a decimal
// number at the first letter.
std::optional<unsigned> DigitValue(char c, unsigned base) {
  unsigned value = 0;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return std::nullopt;
  }
  return value < base ? std::optional<unsigned>(value) : std::nullopt;
}

// Past a "0x" or "0X" at `i` when a hexadecimal digit follows it; as strtol
// does, "0x" alone reads as the number 0.
std::size_t SkipHexPrefix(const std::string& s, std::size_t i) {
  // The i + 2 < s.size() check makes sure a character follows the prefix before that character is
  // examined.
  const bool prefixed = i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  // "0x1f" skips to "1f"; "0xg" keeps i, so ParseInt reads the 0 and stops at 'x'.
  return prefixed && DigitValue(s[i + 2], 16) ? i + 2 : i;
}

// strtol's grammar: white space, an optional sign, an optional "0x" in base 16,
// then digits up to the first other character. False without a digit or when
// the value does not fit a signed 32-bit integer.
bool ParseInt(const std::string& s, unsigned base, int* out) {
  if (out == nullptr) {
    return false;
  }
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) {
    ++i;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (base == 16) {
    i = SkipHexPrefix(s, i);
  }
  // Capping the running value at kLimit + 1 keeps magnitude * base far below 2^64 however many
  // digits follow, while still telling an overflow apart from the smallest int.
  constexpr std::uint64_t kLimit = 2147483648ull;  // magnitude of the smallest int
  std::uint64_t magnitude = 0;
  bool any_digit = false;
  for (; i < s.size(); ++i) {
    const std::optional<unsigned> digit = DigitValue(s[i], base);
    if (!digit) {
      break;
    }
    any_digit = true;
    magnitude = std::min(magnitude * base + *digit, kLimit + 1);
  }
  // Negative numbers may reach kLimit: "-2147483648" parses, "2147483648" fails, and "99999999999"
  // fails because its magnitude stays at the cap.
  if (!any_digit || magnitude > (negative ? kLimit : kLimit - 1)) {
    return false;
  }
  *out = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
  return true;
}

// High nibble first: 0x1a gives "1a".
std::string Hex2(std::uint8_t byte) { return {kHexDigits[byte >> 4], kHexDigits[byte & 0xf]}; }

// Unreadable pieces count as 0, and a piece with trailing text counts its leading digits: "12abc"
// gives 12.
int PieceAsInt(const std::string& piece) {
  int value = 0;
  return StringToInt(piece, &value) ? value : 0;
}

}  // namespace

std::string GetVersionString(int major, int minor, int build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string GetVersionString(int major, int minor) { return std::to_string(major) + "." + std::to_string(minor); }

bool ConvertIntToMajorMinorBuildString(int value, std::string* out) {
  if (value < 0 || out == nullptr) {
    return false;
  }
  // Works on the decimal digits: 1207 gives "1", "2" and "07", and the build piece is read as 7,
  // so the result is "1.2.7"; a single digit 5 gives "5.0.0".
  const std::string digits = std::to_string(value);
  const std::string minor = digits.size() > 1 ? digits.substr(1, 1) : "0";
  const std::string build = digits.size() > 2 ? digits.substr(2) : "0";
  *out = GetVersionString(PieceAsInt(digits.substr(0, 1)), PieceAsInt(minor), PieceAsInt(build));
  return true;
}

bool ConvertIntToMajorMinorString(int value, std::string* out) {
  if (value < 0 || out == nullptr) {
    return false;
  }
  const std::string digits = std::to_string(value);
  // 105 gives "1" and "05", which is read as 5, so "1.5"; 7 gives "7.0".
  const std::string minor = digits.size() > 1 ? digits.substr(1) : "0";
  *out = GetVersionString(PieceAsInt(digits.substr(0, 1)), PieceAsInt(minor));
  return true;
}

bool GetVersionNumbers(const std::string& version, int* major, int* minor, int* build) {
  // Empty pieces are dropped, so "1..3" sets major 1 and minor 3 and leaves build alone; only a
  // text with no piece at all returns false.
  const std::vector<std::string> pieces = SplitString(version, ".");
  if (pieces.empty()) {
    return false;
  }
  int* const outputs[] = {major, minor, build};
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    if (outputs[i] != nullptr) {
      // The parse result is ignored, so a failed piece keeps the caller's value.
      StringToInt(pieces[i], outputs[i]);
    }
  }
  return true;
}

std::string PadBuildVersion(const std::string& version, unsigned width) {
  int major = 0;
  int minor = 0;
  int build = 0;
  if (version.empty() || !GetVersionNumbers(version, &major, &minor, &build)) {
    return version;
  }
  const std::string digits = std::to_string(build);
  // A build already as wide as width returns the original text rather than a rebuilt one, so
  // "1.2.12345" with width 4 stays as it is.
  if (digits.size() >= width) {
    return version;
  }
  // Missing pieces count as 0 here: "1.2" with width 4 gives "1.2.0000".
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::string(width - digits.size(), '0') + digits;
}

std::string ConvertToMajorBuildVersionString(const std::string& version) {
  int major = 0;
  int minor = 0;
  int build = 0;
  if (version.empty() || !GetVersionNumbers(version, &major, &minor, &build)) {
    return version;
  }
  // Minor is dropped; a two-piece "1.2" has build 0 and gives "1.0".
  return GetVersionString(major, build);
}

int CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> left = SplitString(a, ".");
  std::vector<std::string> right = SplitString(b, ".");
  left.resize(std::max<std::size_t>(left.size(), 3), "0");
  right.resize(std::max<std::size_t>(right.size(), 3), "0");
  for (std::size_t i = 0; i < 3; ++i) {
    // Compared as numbers, so "1.10" is newer than "1.9".
    const int l = PieceAsInt(left[i]);
    const int r = PieceAsInt(right[i]);
    if (l != r) {
      return l > r ? 1 : -1;
    }
  }
  return 0;
}

std::vector<std::string> SplitString(const std::string& s, const std::string& delimiters) {
  std::vector<std::string> pieces;
  // With no delimiters nothing is returned, even for a non-empty text.
  if (delimiters.empty()) {
    return pieces;
  }
  std::size_t start = 0;
  while (start < s.size()) {
    // find_first_of gives npos after the last delimiter; the min turns that into the end of the
    // text, so the final piece is still taken.
    const std::size_t end = std::min(s.find_first_of(delimiters, start), s.size());
    // Neighbouring delimiters give an empty range, which is skipped: "a::b" split at ":" gives "a"
    // and "b".
    if (end > start) {
      pieces.push_back(s.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

std::string TrimString(const std::string& s, char c) {
  std::string result = s;
  std::erase(result, c);
  return result;
}

std::string to_lowercase(const std::string& s) {
  std::string result = s;
  std::transform(result.begin(), result.end(), result.begin(), ToLower);
  return result;
}

bool EqualStrings(const std::string& a, const std::string& b, bool ignore_case) {
  // ToLower maps one char to one char, so texts of different sizes can never be equal in either
  // mode, and the lower-case copies are skipped.
  if (a.size() != b.size()) {
    return false;
  }
  return ignore_case ? to_lowercase(a) == to_lowercase(b) : a == b;
}

bool contains(const std::string& s, const char* part, bool case_sensitive) {
  // A null part counts as empty, which every text contains, so the result is then true.
  const std::string wanted = part == nullptr ? "" : part;
  if (case_sensitive) {
    return s.find(wanted) != std::string::npos;
  }
  return to_lowercase(s).find(to_lowercase(wanted)) != std::string::npos;
}

bool StringToInt(const std::string& s, int* out) { return ParseInt(s, 10, out); }

bool HexStringToInt(const std::string& s, int* out) { return ParseInt(s, 16, out); }

bool HexStringToUnsigned32(const std::string& s, std::uint32_t* out) {
  if (out == nullptr || s.empty()) {
    return false;
  }
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) {
    ++i;
  }
  // Unlike ParseInt, no sign is taken, so a leading "-" ends the number at once.
  i = SkipHexPrefix(s, i);
  std::uint32_t value = 0;
  for (; i < s.size(); ++i) {
    const std::optional<unsigned> digit = DigitValue(s[i], 16);
    if (!digit) {
      break;
    }
    value = (value << 4) | *digit;  // keeps the low 32 bits of a longer number
  }
  *out = value;
  // A text with no hexadecimal digit stores 0 and still returns true; only an empty text or a null
  // output returns false.
  return true;
}

bool ConvertHexCharToUnsignedInt(char c, std::uint8_t* out) {
  const std::optional<unsigned> digit = DigitValue(c, 16);
  if (!digit || out == nullptr) {
    return false;
  }
  *out = static_cast<std::uint8_t>(*digit);
  return true;
}

int GetMinIntValue(int a, int b) { return std::min(a, b); }

bool IsVexaVid(int vid) { return vid == kVexaVendorId; }

// Values above 0xffff get more digits: 0x12345 gives "0x12345".
std::string NumberToHexString(std::uint32_t value) { return "0x" + ToLowerHex(value, 4); }

std::string ToLowerHex(std::uint32_t value, std::size_t min_digits) {
  std::string digits;
  // The loop runs at least once, so 0 yields "0" even when min_digits is 0.
  do {
    digits.insert(digits.begin(), kHexDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  if (digits.size() < min_digits) {
    digits.insert(0, min_digits - digits.size(), '0');
  }
  return digits;
}

bool StringToBool(const std::string& s) {
  // Only "yes" and "true" in any case, and exactly "1"; anything else, including " 1", is false.
  return EqualStrings(s, "yes", true) || s == "1" || EqualStrings(s, "true", true);
}

std::string BoolToString(bool value) { return value ? "1" : "0"; }

std::size_t HashString(const std::string& s) { return std::hash<std::string>{}(s); }

bool ConvertHexVectorToString(const std::vector<std::uint8_t>& bytes, std::string* out) {
  // An empty vector gives false and leaves *out untouched.
  if (out == nullptr || bytes.empty()) {
    return false;
  }
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += Hex2(byte);
  }
  *out = text;
  return true;
}

std::string to_utf8(const std::u16string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    // A high surrogate followed by a low one forms one code point: 0xd83d 0xde00 gives 0x10000 +
    // (0x3d << 10) + 0x200 = 0x1f600, encoded in four bytes.
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      code = 0x10000 + ((code - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    } else if (code >= 0xd800 && code <= 0xdfff) {
      code = 0xfffd;  // an unpaired surrogate
    }
    // Each code point takes the shortest UTF-8 form: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, otherwise four; the replacement 0xfffd takes three.
    if (code < 0x80) {
      result += static_cast<char>(code);
    } else if (code < 0x800) {
      result += static_cast<char>(0xc0 | (code >> 6));
      result += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      result += static_cast<char>(0xe0 | (code >> 12));
      result += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      result += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      result += static_cast<char>(0xf0 | (code >> 18));
      result += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      result += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      result += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  return result;
}

std::u16string to_utf16(const std::string& text) {
  std::u16string result;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; a continuation byte, or 0xf8 and above, gives 0, which is always invalid.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
    // A sequence cut short by the end of the text is invalid.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    // The smallest code point each length may carry; a longer-than-needed form such as 0xc0 0x80
    // for 0 decodes below its minimum and is rejected.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // On any invalid sequence one U+FFFD is emitted and only the lead byte is skipped, so the
    // bytes after it are read again as new leads; each stray continuation byte yields its own
    // U+FFFD.
    if (!valid || code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      result += u'\ufffd';
      ++i;
      continue;
    }
    // Code points above 0xffff become a surrogate pair, the reverse of to_utf8: 0x1f600 gives
    // 0xd83d 0xde00.
    if (code >= 0x10000) {
      result += static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10));
      result += static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
    } else {
      result += static_cast<char16_t>(code);
    }
    i += length;
  }
  return result;
}

std::string FormatIpAddress(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two lower-case hex digits per byte, joined by ':': {0xc0, 0xa8, 0x01} gives "c0:a8:01"; no
    // bytes give an empty text.
    if (i != 0) {
      text += ':';
    }
    text += Hex2(bytes[i]);
  }
  return text;
}

bool FormatVideoSerialNumber(const std::vector<std::uint8_t>& bytes, std::string* out) {
  if (out == nullptr) {
    return false;
  }
  std::string text;
  // Walks from the last byte to the first and writes the low nibble before the high one, so the
  // text is the byte string's hex digits fully reversed: {0x12, 0xab} gives "ba21".
  for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
    text += kHexDigits[*byte & 0xf];
    text += kHexDigits[*byte >> 4];
  }
  *out = text;
  return true;
}

bool FormatTablehubSerialNumber(const std::vector<std::uint8_t>& bytes, std::string* out) {
  if (out == nullptr) {
    return false;
  }
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += Hex2(bytes[i]);
    // Colons follow the second and sixth bytes: eight bytes 00 to 77 give "0011:22334455:6677";
    // with exactly two bytes the text ends in ':'.
    if (i == 1 || i == 5) {
      text += ':';
    }
  }
  *out = text;
  return true;
}

bool VerifySerialNumber(const std::vector<std::uint8_t>& bytes) {
  // Zero bytes are counted wherever they stand, not only in a row.
  return std::count(bytes.begin(), bytes.end(), std::uint8_t{0}) < 8;
}

bool ReadFileContent(const std::string& path, std::vector<std::string>* lines) {
  if (lines == nullptr || path.empty()) {
    return false;
  }
  // A file that cannot be opened ends the loop at once, so the function still returns true with
  // nothing appended; std::getline keeps the '\r' of CRLF line ends in the line.
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    lines->push_back(line);
  }
  return true;
}

bool ReadBinaryFileContent(const std::string& path, std::vector<std::uint8_t>* out) {
  if (out == nullptr) {
    return false;
  }
  std::error_code error;
  // The error code keeps a missing path from throwing here; the open below then reports it.
  if (std::filesystem::is_directory(path, error)) {
    return false;  // a folder opens as a stream but has no bytes to give
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  // Images run to tens of megabytes: one read into a buffer of the file's
  // size. Files without a size (pipes, /proc) and a file that grew meanwhile
  // are read on to their end.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  std::vector<std::uint8_t> bytes(error ? 0 : static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // gcount trims the buffer when the file shrank before the read.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  // The stream is still good only when the whole expected size was read, and then any rest is
  // appended; for a file without a size the buffer is empty, so the zero-byte read leaves the
  // stream good and everything is read here.
  if (file) {
    bytes.insert(bytes.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Reaching the end sets eof and fail, which are expected; only bad counts as an error.
  if (file.bad()) {
    return false;
  }
  *out = std::move(bytes);
  return true;
}

std::int64_t time_since_epoch() {
  // Whole seconds, truncated.
  return std::chrono::duration_cast<std::chrono::seconds>(clock::SystemNow().time_since_epoch()).count();
}

void SleepForMs(unsigned long ms) {
  // Zero skips the clock call entirely.
  if (ms != 0) {
    clock::SleepFor(std::chrono::milliseconds(ms));
  }
}

void SleepForSeconds(double seconds) {
  // Also rules out NaN; the cap keeps the nanosecond count of the sleep in range.
  constexpr double kLongestSleep = 1e9;
  if (!(seconds >= 1.0)) {
    return;
  }
  // Fractions are dropped: 2.7 sleeps for 2 seconds.
  const auto whole = static_cast<std::int64_t>(std::floor(std::min(seconds, kLongestSleep)));
  clock::SleepFor(std::chrono::seconds(whole));
}

void GenericWait(unsigned long ms) {
  constexpr unsigned long kStepMs = 300;
  // Rounds up to the next 300 ms step: 0 does not sleep, 1 to 300 sleep 300 ms, and 301 sleeps 600
  // ms.
  for (unsigned long slept = 0; slept < ms; slept += kStepMs) {
    SleepForMs(kStepMs);
  }
}

}  // namespace device::utils
