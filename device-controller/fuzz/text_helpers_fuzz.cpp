// The number and version text helpers, fed texts that devices, packages and
// the update server supply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utils.h"
#include "fuzz_input.h"

namespace {

namespace utils = device::utils;

// Only the comparison is checked: CompareVersions(a, b) must be the negation of CompareVersions(b,
// a), and a must compare equal to itself. The other results are discarded, so those calls are only
// run for crashes.
void Versions(const std::string& a, const std::string& b, unsigned width) {
  int major = 0, minor = 0, build = 0;
  utils::GetVersionNumbers(a, &major, &minor, &build);
  utils::PadBuildVersion(a, width);
  utils::ConvertToMajorBuildVersionString(a);
  const int order = utils::CompareVersions(a, b);
  if (order != -utils::CompareVersions(b, a) || utils::CompareVersions(a, a) != 0) std::abort();
}

void Numbers(const std::string& text, std::uint32_t value) {
  int number = 0;
  std::uint32_t unsigned_number = 0;
  std::uint8_t digit = 0;
  utils::StringToInt(text, &number);
  utils::HexStringToInt(text, &number);
  utils::HexStringToUnsigned32(text, &unsigned_number);
  if (!text.empty()) utils::ConvertHexCharToUnsignedInt(text[0], &digit);
  std::string out;
  utils::ConvertIntToMajorMinorBuildString(static_cast<int>(value), &out);
  utils::ConvertIntToMajorMinorString(static_cast<int>(value), &out);
  // For every 32-bit value, the hex text must begin with "0x"; rfind with position 0 tests only
  // the start.
  if (utils::NumberToHexString(value).rfind("0x", 0) != 0) std::abort();
  utils::StringToBool(text);
}

void Texts(const std::string& text, const std::string& delimiters) {
  utils::SplitString(text, delimiters);
  if (!delimiters.empty()) utils::TrimString(text, delimiters[0]);
  utils::to_lowercase(text);
  utils::contains(text, delimiters.c_str(), false);
  utils::to_utf8(utils::to_utf16(text));
}

void Bytes(const std::string& text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::string out;
  utils::ConvertHexVectorToString(bytes, &out);
  utils::FormatIpAddress(bytes);
  utils::FormatVideoSerialNumber(bytes, &out);
  utils::FormatTablehubSerialNumber(bytes, &out);
  utils::VerifySerialNumber(bytes);
}

}  // namespace

// The input is read in this order: width byte, 32-bit value, first text, second text. Reordering
// these reads changes what saved inputs replay as.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  const unsigned width = input.Byte() % 16;
  const std::uint32_t value = input.U32();
  const std::string first = input.Text();
  const std::string second = input.Text();
  Versions(first, second, width);
  Numbers(first, value);
  // Rebuilding second from its C string cuts it at the first NUL, so the delimiters.c_str() passed
  // to contains names the same text as the string.
  Texts(first, std::string(second.c_str()));
  Bytes(second);
  return 0;
}
