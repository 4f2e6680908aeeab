/*
 * Tests the free helpers in device::utils for version texts, strings, numbers, serial and address
 * formats, file reading, clock-driven sleeps and the device listing. Most tests walk a table of
 * inputs with expected outputs, and each failure message names the input. Output parameters are
 * often preset to a marker, so a failed call can be seen to leave them untouched. The time test
 * installs a VirtualClock for its scope, and the file tests write into a fresh folder per test.
 */
#include "common/utils.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/clock.h"
#include "common/device_types.h"
#include "common/virtual_clock.h"
#include "temp_folder.h"

namespace device::utils {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

TEST(VersionTest, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1}, {"1.9.9", "1.10.0", -1}, {"2", "2.0.0", 0},     {"1.2.x", "1.2.0", 0},
      {"", "0.0.0", 0},       {"1.2.3.9", "1.2.3", 0}, {"1.2.4", "1.2.3", 1}, {"0.0.1", "", 1},
      {"1..2", "1.2.0", 0},   {"1.2.3", "1.2.3", 0},   {"1.3", "1.2.99", 1},  {"12ab.1", "12.1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
}

TEST(VersionTest, IntegerToVersionText) {
  // The first digit is the major, the second the minor, and the remaining digits the build as a
  // number. So 1234 gives 1.2.34, and 1005 gives 1.0.5 because "05" becomes 5. Missing digits
  // become 0, so 12 gives 1.2.0.
  const std::pair<int, const char*> three_parts[] = {
      {1234, "1.2.34"}, {1005, "1.0.5"}, {123, "1.2.3"}, {12, "1.2.0"}, {7, "7.0.0"}, {0, "0.0.0"}};
  for (const auto& [value, text] : three_parts) {
    std::string out;
    EXPECT_TRUE(ConvertIntToMajorMinorBuildString(value, &out));
    EXPECT_EQ(out, text) << value;
  }
  std::string untouched = "keep";
  // A negative value fails without touching the output.
  EXPECT_FALSE(ConvertIntToMajorMinorBuildString(-1, &untouched));
  EXPECT_EQ(untouched, "keep");

  std::string two_parts;
  EXPECT_TRUE(ConvertIntToMajorMinorString(105, &two_parts));
  EXPECT_EQ(two_parts, "1.5");
  EXPECT_TRUE(ConvertIntToMajorMinorString(3, &two_parts));
  EXPECT_EQ(two_parts, "3.0");
  EXPECT_EQ(GetVersionString(1, 2, 34), "1.2.34");
  EXPECT_EQ(GetVersionString(4, 7), "4.7");
}

TEST(VersionTest, GetVersionNumbersLeavesMissingPiecesAlone) {
  int major = -1;
  int minor = -1;
  int build = -1;
  // Only pieces that parse are written: "3.x" sets the major and leaves minor and build at -1. A
  // fourth piece is ignored, and "..." holds no piece and fails.
  EXPECT_TRUE(GetVersionNumbers("3.x", &major, &minor, &build));
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, -1);
  EXPECT_EQ(build, -1);
  EXPECT_TRUE(GetVersionNumbers("1.2.3.4", &major, &minor, &build));
  EXPECT_EQ(build, 3);
  EXPECT_FALSE(GetVersionNumbers("...", &major, &minor, &build));
}

TEST(VersionTest, PaddingAndMajorBuildTexts) {
  struct Case {
    const char* version;
    unsigned width;
    const char* padded;
  };
  // The third piece is left-padded with zeros to `width` digits, and a missing build is added as
  // zeros. A build already at or over the width comes back unchanged, as do texts without pieces.
  const Case cases[] = {{"1.2.3", 4, "1.2.0003"}, {"1.2", 3, "1.2.000"}, {"1.2.345", 3, "1.2.345"},
                        {"1.2.3456", 3, "1.2.3456"}, {"", 4, ""}, {"...", 4, "..."}};
  for (const Case& c : cases) {
    EXPECT_EQ(PadBuildVersion(c.version, c.width), c.padded) << c.version;
  }
  const std::pair<const char*, const char*> major_build[] = {
      {"1.2.345", "1.345"}, {"4.7", "4.0"}, {"7", "7.0"}, {"2.0.104", "2.104"}, {"", ""}, {".", "."}};
  for (const auto& [version, expected] : major_build) {
    EXPECT_EQ(ConvertToMajorBuildVersionString(version), expected) << version;
  }
}

TEST(TextTest, SplitTrimReplaceAndCase) {
  // Each character of the second argument is a separator, and empty pieces are dropped. An empty
  // separator set yields nothing at all, not the whole text.
  EXPECT_EQ(SplitString("a::b:", ":"), (Texts{"a", "b"}));
  EXPECT_EQ(SplitString("key-1:2", ":-"), (Texts{"key", "1", "2"}));
  EXPECT_TRUE(SplitString("a.b", "").empty());
  EXPECT_TRUE(SplitString("...", ".").empty());
  EXPECT_TRUE(SplitString("", ".").empty());

  // Every occurrence of the character is removed, inside the text too, not only at the ends.
  EXPECT_EQ(TrimString(" a b  c ", ' '), "abc");
  EXPECT_EQ(ReplaceString("1_2_3", "_", "."), "1.2.3");
  // The pattern is a regular expression, and the replacement may use $1, $2 and $&. Here "ab" and
  // "12" are the groups and "ab12" the whole match, giving "12-ab[ab12]".
  EXPECT_EQ(ReplaceString("ab12", "([a-z]+)(\\d+)", "$2-$1[$&]"), "12-ab[ab12]");
  // A pattern that is not a valid expression leaves the text as it was instead of failing.
  EXPECT_EQ(ReplaceString("unchanged", "(", "x"), "unchanged");
  // Only ASCII letters are lowered; the multi-byte letter passes through unchanged.
  EXPECT_EQ(to_lowercase("MiXeD-Ä1"), "mixed-Ä1");

  // For EqualStrings the flag means "ignore case".
  EXPECT_TRUE(EqualStrings("0x1A2B", "0x1a2b", true));
  EXPECT_FALSE(EqualStrings("0x1A2B", "0x1a2b", false));
  EXPECT_FALSE(EqualStrings("abc", "abcd", true));
  // contains: the flag means "case sensitive", the opposite of EqualStrings.
  EXPECT_TRUE(contains("Hello World", "world", false));
  EXPECT_FALSE(contains("Hello World", "world", true));
  EXPECT_TRUE(contains("anything", "", true));
}

TEST(NumberTest, DecimalAndHexadecimalParsing) {
  struct Case {
    const char* text;
    bool decimal_ok;
    int decimal;
    bool hex_ok;
    int hex;
  };
  // StringToInt reads leading decimal digits after optional spaces and a sign. So "12ab" gives 12,
  // "7fffffff" gives 7 and "0x1f" gives 0, and it fails with no digits or outside int.
  // HexStringToInt reads the same way in base 16 and accepts "0x", so "0xg" gives 0. It fails
  // above the int maximum, as "80000000" does.
  const Case cases[] = {
      {"", false, 0, false, 0},
      {"abc", false, 0, true, 0xabc},
      {"99999999999", false, 0, false, 0},
      {"12ab", true, 12, true, 0x12ab},
      {"  -42", true, -42, true, -0x42},
      {"+7", true, 7, true, 7},
      {"2147483647", true, 2147483647, false, 0},
      {"-2147483648", true, std::numeric_limits<int>::min(), false, 0},
      {"2147483648", false, 0, false, 0},
      {"7fffffff", true, 7, true, 2147483647},
      {"80000000", true, 80000000, false, 0},
      {"0x1f", true, 0, true, 31},
      {"0xg", true, 0, true, 0},
      {"x1", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Preset to 555, so a failed parse can be seen to leave the output untouched.
    int decimal = 555;
    EXPECT_EQ(StringToInt(c.text, &decimal), c.decimal_ok) << c.text;
    EXPECT_EQ(decimal, c.decimal_ok ? c.decimal : 555) << c.text;
    int hex = 555;
    EXPECT_EQ(HexStringToInt(c.text, &hex), c.hex_ok) << c.text;
    EXPECT_EQ(hex, c.hex_ok ? c.hex : 555) << c.text;
  }
}

TEST(NumberTest, UnsignedHexAndDigits) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"80000000", 2147483648u}, {"0x001a", 0x1a}, {"FFFFFFFF", 0xffffffffu}, {"zz", 0}, {"1a2b3c4d5", 0xa2b3c4d5u}};
  for (const auto& [text, expected] : cases) {
    std::uint32_t value = 1;
    EXPECT_TRUE(HexStringToUnsigned32(text, &value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
  std::uint32_t value = 0;
  EXPECT_FALSE(HexStringToUnsigned32("", &value));
  EXPECT_FALSE(HexStringToUnsigned32("1", nullptr));

  std::uint8_t digit = 0;
  EXPECT_TRUE(ConvertHexCharToUnsignedInt('F', &digit));
  EXPECT_EQ(digit, 15);
  EXPECT_TRUE(ConvertHexCharToUnsignedInt('7', &digit));
  EXPECT_EQ(digit, 7);
  EXPECT_FALSE(ConvertHexCharToUnsignedInt('g', &digit));
  EXPECT_EQ(GetMinIntValue(3, -2), -2);
}

TEST(NumberTest, ParseNumberTakesTheWholeTextOrNothing) {
  EXPECT_EQ(ParseNumber<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(ParseNumber<std::uint16_t>("046d", 16), 0x046d);
  EXPECT_EQ(ParseNumber<std::uint8_t>("ff", 16), 0xff);
  // Each of these fails: the text must be bare digits, with no space, newline, sign, prefix or
  // point, and must fit the type. 4294967296 is one past the uint32 maximum.
  for (const char* text : {"", " 1", "1 ", "1\n", "+1", "-1", "0x1", "1.2", "4294967296"}) {
    EXPECT_EQ(ParseNumber<std::uint32_t>(text), std::nullopt) << text;
  }
  // 0x100 is 256, one past the uint8 range.
  EXPECT_EQ(ParseNumber<std::uint8_t>("100", 16), std::nullopt);
  EXPECT_EQ(ParseNumber<std::uint32_t>("1a"), std::nullopt);
  // Only a signed type takes a minus sign; none takes a plus.
  EXPECT_EQ(ParseNumber<int>("-5"), -5);
  // In base 16, "-80" is minus 0x80, which is -128.
  EXPECT_EQ(ParseNumber<int>("-80", 16), -128);
  EXPECT_EQ(ParseNumber<int>("+5"), std::nullopt);
  EXPECT_EQ(ParseNumber<std::int8_t>("-129"), std::nullopt);
}

TEST(NumberTest, IdentifiersVendorAndSmallHelpers) {
  // Lowercase hex after "0x", padded to at least four digits: 26 gives "0x001a", while 0x12345
  // keeps all five.
  EXPECT_EQ(NumberToHexString(26), "0x001a");
  EXPECT_EQ(NumberToHexString(0x12345), "0x12345");
  EXPECT_EQ(NumberToHexString(0x1A2B3C4D), "0x1a2b3c4d");
  EXPECT_EQ(NumberToHexString(0), "0x0000");
  EXPECT_TRUE(IsVexaVid(kVexaVendorId));
  EXPECT_FALSE(IsVexaVid(kVexaVendorId + 1));

  // "yes", "true" and "1" count in the cases shown whatever their case; "y" and "2" do not.
  for (const char* yes : {"YES", "yes", "1", "True"}) {
    EXPECT_TRUE(StringToBool(yes)) << yes;
  }
  for (const char* no : {"", "no", "0", "y", "2"}) {
    EXPECT_FALSE(StringToBool(no)) << no;
  }
  EXPECT_EQ(BoolToString(true), "1");
  EXPECT_EQ(BoolToString(false), "0");
  EXPECT_EQ(HashString("abc"), std::hash<std::string>{}("abc"));
  std::string hex;
  // An empty list fails. Otherwise each byte becomes two lowercase hex digits, keeping a leading
  // zero.
  EXPECT_FALSE(ConvertHexVectorToString({}, &hex));
  EXPECT_TRUE(ConvertHexVectorToString({0x00, 0xab, 0x0f}, &hex));
  EXPECT_EQ(hex, "00ab0f");
}

TEST(NumberTest, Utf8AndUtf16RoundTrip) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro sign, an emoji
  const std::u16string wide = to_utf16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00e9, 0x20ac, 0xd83d, 0xde00}));
  EXPECT_EQ(to_utf8(wide), text);
  // Bytes that are not valid UTF-8 become the replacement character 0xfffd, one per byte in the
  // overlong pair. A lone surrogate comes out as that character's UTF-8 form.
  EXPECT_EQ(to_utf16("\xff" "b"), (std::u16string{0xfffd, u'b'}));
  EXPECT_EQ(to_utf16("\xc0\xaf"), (std::u16string{0xfffd, 0xfffd}));  // overlong form
  EXPECT_EQ(to_utf8(std::u16string{0xd800}), "\xef\xbf\xbd");
}

TEST(SerialTest, AddressAndSerialFormats) {
  // Bytes become lowercase pairs joined by ':', and an empty list gives an empty text.
  EXPECT_EQ(FormatIpAddress({0x00, 0x1a, 0xff, 0x02, 0x03, 0x04}), "00:1a:ff:02:03:04");
  EXPECT_EQ(FormatIpAddress({}), "");

  std::string serial = "old";
  // The result equals the pairs "1234" read backwards. An empty list succeeds with an empty text,
  // and a null output fails.
  EXPECT_TRUE(FormatVideoSerialNumber({0x12, 0x34}, &serial));
  EXPECT_EQ(serial, "4321");
  EXPECT_TRUE(FormatVideoSerialNumber({}, &serial));
  EXPECT_EQ(serial, "");
  EXPECT_FALSE(FormatVideoSerialNumber({1}, nullptr));

  // Eight bytes are grouped as 2, 4 and 2 pairs, with ':' between the groups.
  EXPECT_TRUE(FormatTablehubSerialNumber({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, &serial));
  EXPECT_EQ(serial, "1122:33445566:7788");
  EXPECT_FALSE(FormatTablehubSerialNumber({1}, nullptr));

  // These cases put the limit between seven zero bytes, accepted, and eight, rejected. An empty
  // list is accepted.
  EXPECT_FALSE(VerifySerialNumber(Bytes(16, 0)));
  Bytes seven_zeros = {1, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5};
  EXPECT_TRUE(VerifySerialNumber(seven_zeros));
  seven_zeros.push_back(0);
  EXPECT_FALSE(VerifySerialNumber(seven_zeros));
  EXPECT_TRUE(VerifySerialNumber({}));
}

class FileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) { return folder_.Write(name, content); }

  vexa::test::TempFolder folder_;
};

TEST_F(FileTest, ReadFileContentAppendsLines) {
  // Lines are appended after the existing entries. Only '\n' ends a line, so '\r' stays, empty
  // lines are kept, and a last line without a newline is still read.
  const std::string path = Write("lines.txt", "one\r\ntwo\n\nlast");
  Texts lines = {"kept"};
  EXPECT_TRUE(ReadFileContent(path, &lines));
  EXPECT_EQ(lines, (Texts{"kept", "one\r", "two", "", "last"}));

  // A missing file succeeds and adds nothing, while an empty path or a null output fails.
  EXPECT_TRUE(ReadFileContent((folder_.path() / "missing").string(), &lines));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_FALSE(ReadFileContent("", &lines));
  EXPECT_FALSE(ReadFileContent(path, nullptr));
}

TEST_F(FileTest, ReadBinaryFileContentReplacesOutput) {
  const std::string path = Write("image.bin", std::string("\x00\x01\xff", 3));
  Bytes bytes = {9, 9, 9, 9};
  EXPECT_TRUE(ReadBinaryFileContent(path, &bytes));
  EXPECT_EQ(bytes, (Bytes{0x00, 0x01, 0xff}));
  // A missing file, a folder and a null output all fail. The size check after them shows the bytes
  // read before stay in place.
  EXPECT_FALSE(ReadBinaryFileContent((folder_.path() / "missing").string(), &bytes));
  EXPECT_FALSE(ReadBinaryFileContent(folder_.path().string(), &bytes));
  EXPECT_FALSE(ReadBinaryFileContent(path, nullptr));
  EXPECT_EQ(bytes.size(), 3u);
}

TEST_F(FileTest, ReadBinaryFileContentReadsFilesWithoutASize) {
  // The kernel reports a size of 0 for its own files; their bytes must
  // still all come.
  Bytes bytes;
  EXPECT_TRUE(ReadBinaryFileContent("/proc/self/status", &bytes));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind("Name:", 0), 0u);
  EXPECT_NE(text.find("VmRSS:"), std::string::npos);
}

TEST(TimeTest, SleepsAndTimeGoThroughTheClock) {
  auto virtual_clock = std::make_shared<VirtualClock>();
  // While installed, the helpers below record sleeps on the virtual clock instead of waiting. Its
  // time reads 1,700,000,000 seconds at the start.
  ScopedClock installed(virtual_clock);

  EXPECT_EQ(time_since_epoch(), 1'700'000'000);
  SleepForMs(0);
  SleepForMs(250);
  SleepForSeconds(0.9);
  SleepForSeconds(-3);
  SleepForSeconds(std::numeric_limits<double>::quiet_NaN());
  SleepForSeconds(2.7);
  GenericWait(700);
  GenericWait(0);

  // By the order of this list, 0 ms, 0.9 s, negative and NaN seconds record nothing, and 2.7 s
  // becomes 2 s. The three 300 ms entries come from the GenericWait calls, 3.15 s in all.
  EXPECT_EQ(virtual_clock->Sleeps(), (std::vector<Clock::Duration>{250ms, 2s, 300ms, 300ms, 300ms}));
  EXPECT_EQ(time_since_epoch(), 1'700'000'003);  // 3.15 s later, truncated
}

struct FakeComponent {
  DeviceInfo GetDeviceInfo() const { return info; }
  DeviceInfo info;
};

struct FakeProduct {
  std::string GetUUID() const { return uuid; }
  std::vector<std::shared_ptr<FakeComponent>> GetDevices() const { return devices; }
  std::string uuid;
  std::vector<std::shared_ptr<FakeComponent>> devices;
};

TEST(ListingTest, PrintCompositeDevicesLogsProductsAndComponents) {
  auto component = std::make_shared<FakeComponent>();
  component->info.uuid = "0x1100";
  auto product = std::make_shared<FakeProduct>(FakeProduct{"0x1000", {component}});
  std::vector<std::pair<std::string, int>> lines;
  // Log lines are captured through the callback, and Reset is called before the checks, so the
  // capture ends before `lines` is examined.
  Logger::SetCallback([&](const std::string& text, int level) { lines.emplace_back(text, level); });
  print_composite_devices(std::vector{product});
  Logger::Reset();
  // The product logs "Composite <uuid>" and its component logs "  Usb <uuid>", indented two
  // spaces, both at level 2.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, int>>{{"Composite 0x1000", 2}, {"  Usb 0x1100", 2}}));
}

}  // namespace
}  // namespace device::utils
