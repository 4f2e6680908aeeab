/*
 * Checks the audio hub report helpers on their own, with no device involved. Each test writes
 * bytes at fixed offsets of a reply template, decodes it, and compares the returned code with the
 * string or configuration produced. A decoder that fails must leave its output untouched. The
 * configuration is checked in both directions: written into a request, and decoded from a read
 * reply.
 */
#include "usb_devices/audio_hub_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace device::audio_hub_reports {
namespace {

TEST(AudioHubReportsTest, DecodesTheFirmwareVersion) {
  // The last field is 0x2C | 0x01 << 8 = 300, the middle field comes from byte 3 and the first
  // from byte 4; byte 0 does not show in the result.
  EXPECT_EQ(DecodeVersion({0x19, 0x2C, 0x01, 0x01, 0x02}), "2.1.300");
}

TEST(AudioHubReportsTest, BleAddressIsReadLastByteFirst) {
  Report reply = BleAddressReply();
  // Byte 3 holds the address length, and the address bytes follow from index 4.
  reply[3] = 6;
  for (int i = 0; i < 6; ++i) reply[4 + i] = static_cast<uint8_t>(i + 1);
  std::string address;
  ASSERT_EQ(DecodeBleAddress(reply, &address), 0);
  // Bytes 1 to 6 come out in reverse order, two hex digits each, joined by colons.
  EXPECT_EQ(address, "06:05:04:03:02:01");
}

TEST(AudioHubReportsTest, BleAddressLengthMustFitTheReport) {
  Report reply = BleAddressReply();
  std::string address = "unchanged";
  for (uint8_t count : {0, 125, 255}) {
    reply[3] = count;
    EXPECT_EQ(DecodeBleAddress(reply, &address), 10019) << int(count);
  }
  // 124 bytes from index 4 end at index 127, the longest run accepted; 124 digit pairs and 123
  // colons give 371 characters.
  reply[3] = 124;
  EXPECT_EQ(DecodeBleAddress(reply, &address), 0);
  EXPECT_EQ(address.size(), 124u * 3 - 1);
}

TEST(AudioHubReportsTest, TvHubSerialIsEveryByteUpToItsFirstNul) {
  struct Case {
    std::string bytes;
    int code;
    std::string serial;
  } cases[] = {
      {"SN0123456789ABCD", 0, "SN0123456789ABCD"},
      {std::string("SN01234567\0\0\0\0\0\0", 16), 0, "SN01234567"},
      {std::string("SN0123\0\0\0\0\0\0\0\0\0\0", 16), 10011, ""},  // 8+ zero bytes
      {std::string("SN01\x01" "23456789ABC", 16), 0, std::string("SN01\x01" "23456789ABC", 16)},
      {std::string("SN01\xFF\x7F" "\0" "456789ABC", 16), 0, "SN01\xFF\x7F"},
  };
  for (const auto& c : cases) {
    Report reply = TvHubSerialReply();
    std::memcpy(reply.data() + 4, c.bytes.data(), 16);
    std::string serial = "unchanged";
    EXPECT_EQ(DecodeTvHubSerial(reply, &serial), c.code) << c.bytes;
    // On failure the serial keeps "unchanged". Six trailing zeros are cut at the first NUL, while
    // the ten in the third case are refused.
    EXPECT_EQ(serial, c.code == 0 ? c.serial : "unchanged");
  }
}

TEST(AudioHubReportsTest, TableHubSerialTakesTheTwoHalvesInHubOrder) {
  Report reply = TableHubSerialReply();
  const uint8_t tail[] = {0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  const uint8_t head[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::memcpy(reply.data() + 12, tail, 6);
  std::memcpy(reply.data() + 18, head, 6);
  std::string serial;
  ASSERT_EQ(DecodeTableHubSerial(reply, &serial), 0);
  // The bytes at 18 to 23 come first, split into 4 and 8 hex digits, then the six at 12 to 17, all
  // in lowercase.
  EXPECT_EQ(serial, "1122:33445566:778899aabbcc");

  EXPECT_EQ(DecodeTableHubSerial(TableHubSerialReply(), &serial), 10011);
}

TEST(AudioHubReportsTest, ConfigurationRoundTripsByteForByte) {
  std::vector<uint8_t> bytes(kConfigurationBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  const Configuration config = *Configuration::Unpack(bytes);

  Report write = ConfigurationWriteRequest(config);
  ASSERT_EQ(write.size(), 513u);
  EXPECT_EQ(write[0], 0x80);
  EXPECT_EQ(write[1], 0x00);
  // The payload sits at indexes 2 to 25 of the 513-byte write, so kConfigurationBytes must be 24;
  // a read reply carries it from index 1.
  EXPECT_EQ(Report(write.begin() + 2, write.begin() + 26), bytes);
  EXPECT_EQ(write[26], 0);

  Report read = ConfigurationReadReply();
  std::copy(bytes.begin(), bytes.end(), read.begin() + 1);
  Configuration decoded;
  ASSERT_EQ(DecodeConfiguration(read, &decoded), 0);
  EXPECT_EQ(decoded, config);
}

}  // namespace
}  // namespace device::audio_hub_reports
