#pragma once

// Free helpers of the device controller: version texts and their comparison,
// text, number and byte helpers, serial-number and address formats, file
// reads, time and sleeping. All are stateless, safe from any thread, and
// report conversion failures as a false or empty result; none logs or throws.
// Case folding touches ASCII letters only.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/logger.h"

namespace device::utils {

// Version texts.
std::string GetVersionString(int major, int minor, int build);
std::string GetVersionString(int major, int minor);
// 1234 -> "1.2.34": first digit, second digit, the remaining digits.
bool ConvertIntToMajorMinorBuildString(int value, std::string* out);
// 105 -> "1.5": first digit, the remaining digits.
bool ConvertIntToMajorMinorString(int value, std::string* out);
// Pieces of the text split at '.'; a missing or unconvertible piece leaves its output alone.
bool GetVersionNumbers(const std::string& version, int* major, int* minor, int* build);
// "1.2.3" with width 4 -> "1.2.0003".
std::string PadBuildVersion(const std::string& version, unsigned width);
// "1.2.345" -> "1.345".
std::string ConvertToMajorBuildVersionString(const std::string& version);
// The one rule for comparing firmware versions: the first three pieces as
// integers (missing or unconvertible ones count as 0); 1, 0 or -1.
int CompareVersions(const std::string& a, const std::string& b);

// Texts, numbers and bytes.
// Splits at every character of `delimiters`, dropping empty pieces.
std::vector<std::string> SplitString(const std::string& s, const std::string& delimiters);
// Removes every occurrence of `c`, wherever it stands.
std::string TrimString(const std::string& s, char c);
// Replaces every match of the ECMAScript pattern; "$&" and "$n" work in the
// replacement. An invalid pattern leaves the text unchanged.
std::string ReplaceString(const std::string& s, const std::string& pattern, const std::string& replacement);
std::string to_lowercase(const std::string& s);
bool EqualStrings(const std::string& a, const std::string& b, bool ignore_case);
// Note the flag: true compares exactly, the opposite sense of EqualStrings.
bool contains(const std::string& s, const char* part, bool case_sensitive);
bool StringToInt(const std::string& s, int* out);
bool HexStringToInt(const std::string& s, int* out);
bool HexStringToUnsigned32(const std::string& s, std::uint32_t* out);
// The whole of `text` as a number in `base`: nothing when it is empty, holds
// any other character (a "+", white space, a "0x"; a leading "-" is taken
// only by a signed T) or does not fit T.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}
bool ConvertHexCharToUnsignedInt(char c, std::uint8_t* out);
int GetMinIntValue(int a, int b);
bool IsVexaVid(int vid);
// "0x" and at least four lower-case hexadecimal digits: 26 -> "0x001a". The
// form of every device and product identifier.
std::string NumberToHexString(std::uint32_t value);
// Lower-case hexadecimal digits without a prefix, with leading zeros up to
// `min_digits`: (26, 1) -> "1a".
std::string ToLowerHex(std::uint32_t value, std::size_t min_digits = 1);
bool StringToBool(const std::string& s);
std::string BoolToString(bool value);
std::size_t HashString(const std::string& s);
bool ConvertHexVectorToString(const std::vector<std::uint8_t>& bytes, std::string* out);
std::string to_utf8(const std::u16string& text);
std::u16string to_utf16(const std::string& text);

// Serial numbers and addresses.
std::string FormatIpAddress(const std::vector<std::uint8_t>& bytes);
bool FormatVideoSerialNumber(const std::vector<std::uint8_t>& bytes, std::string* out);
bool FormatTablehubSerialNumber(const std::vector<std::uint8_t>& bytes, std::string* out);
// False for 8 or more zero bytes: the component has no serial number written.
bool VerifySerialNumber(const std::vector<std::uint8_t>& bytes);

// Files, time and waiting; all time goes through the clock seam (common/clock.h).
// Appends each line, without its line feed, to `lines`; an unreadable file adds none.
bool ReadFileContent(const std::string& path, std::vector<std::string>* lines);
bool ReadBinaryFileContent(const std::string& path, std::vector<std::uint8_t>* out);
std::int64_t time_since_epoch();
void SleepForMs(unsigned long ms);
// Whole seconds only: 0.9 returns at once.
void SleepForSeconds(double seconds);
// Sleeps in steps of 300 ms until at least `ms` have been slept.
void GenericWait(unsigned long ms);

// Logs each product's identifier and those of its components.
template <typename Products>
void print_composite_devices(const Products& products) {
  for (const auto& product : products) {
    Logger::Info("Composite " + product->GetUUID());
    for (const auto& component : product->GetDevices()) {
      Logger::Info("  Usb " + component->GetDeviceInfo().uuid);
    }
  }
}

}  // namespace device::utils
