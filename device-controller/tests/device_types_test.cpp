/*
 * Checks Configuration's fixed 24-byte record in both directions and its limits, and the defaults
 * and partial copies of SystemDeviceInfo and SystemInfo. Pack and Unpack are compared against
 * literal byte arrays, with the update time stored little-endian from offset 8.
 */
#include "common/device_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace device {
namespace {

TEST(ConfigurationTest, PacksTheFixedByteLayout) {
  Configuration config;
  config.mic_pod_count = 3;
  config.mic_pod_hub_count = 1;
  config.speaker_count = 2;
  config.camera_count = 1;
  config.table_hub_count = 1;
  config.tv_hub_count = 1;
  config.last_update_time = 1'700'000'000;
  config.last_update_status = kVexaUpdateSuccess;

  // Counts fill bytes 0 to 5, and bytes 6 and 7 stay zero. 1'700'000'000 is 0x6553F100, stored low
  // byte first at 8 to 15 as 00 F1 53 65 00 00 00 00. The status at byte 16 is 1 here.
  const std::array<std::uint8_t, 24> expected = {3, 1, 2, 1, 1, 1, 0, 0,                       //
                                                 0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,  //
                                                 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(config.Pack(), expected);
}

TEST(ConfigurationTest, UnpackCarriesReservedBytesAndFullWidthTime) {
  // Twenty-five distinct bytes 0xA0 + i. The time reads bytes 8 to 15 little-endian as
  // 0xAFAEADACABAAA9A8, the status is byte 16 (0xB0), and reserved_17[6] is byte 23 (0xB7).
  std::vector<std::uint8_t> bytes(25);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  const std::optional<Configuration> config = Configuration::Unpack(bytes);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->mic_pod_count, 0xa0);
  EXPECT_EQ(config->tv_hub_count, 0xa5);
  EXPECT_EQ(config->last_update_time, 0xafaeadacabaaa9a8ull);
  EXPECT_EQ(config->last_update_status, 0xb0);
  EXPECT_EQ(config->reserved_17[6], 0xb7);

  // Packing gives back the first 24 bytes; the 25th is ignored.
  const std::array<std::uint8_t, 24> packed = config->Pack();
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), bytes.begin()));
}

TEST(ConfigurationTest, UnpackRefusesShortInput) {
  // One byte short of the record, Unpack returns no value.
  const std::vector<std::uint8_t> bytes(23);
  EXPECT_FALSE(Configuration::Unpack(bytes).has_value());
}

TEST(ConfigurationTest, LimitsOfAStoredRecord) {
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    bool within;
  };
  // Each case sets one byte of an otherwise zero record. Offset 0 accepts 100 but refuses 101,
  // offset 1 refuses 101 and offset 2 accepts 100. Offset 3 accepts 1 but not 2, and offsets 4 and
  // 5 refuse 2.
  const Case cases[] = {{0, 100, true}, {0, 101, false}, {1, 101, false}, {2, 100, true},
                        {3, 1, true},   {3, 2, false},   {4, 2, false},   {5, 2, false}};
  for (const Case& c : cases) {
    std::array<std::uint8_t, 24> bytes{};
    bytes[c.offset] = c.value;
    EXPECT_EQ(Configuration::Unpack(bytes)->IsWithinLimits(), c.within) << c.offset << "=" << int(c.value);
  }
}

TEST(DeviceModelTest, MakeDefaultInfoIsConnectedAndUpToDate) {
  // Arguments are type, pid, uuid, name and version. The record starts connected and up to date,
  // at progress 0 and with no BLE address.
  const SystemDeviceInfo info = SystemDeviceInfo::MakeDefaultInfo(DeviceType::kTableHub, 7, "0x0010", "Hub", "1.2.3");
  EXPECT_EQ(info.type, DeviceType::kTableHub);
  EXPECT_EQ(info.pid, 7);
  EXPECT_EQ(info.uuid, "0x0010");
  EXPECT_EQ(info.name, "Hub");
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.connection_state, kConnected);
  EXPECT_EQ(info.update_state, kUpToDate);
  EXPECT_EQ(info.progress, 0);
  EXPECT_TRUE(info.ble_address.empty());

  // A default-built record is not connected (0) but still up to date.
  const SystemDeviceInfo blank;
  EXPECT_EQ(blank.connection_state, 0);
  EXPECT_EQ(blank.update_state, kUpToDate);
}

TEST(DeviceModelTest, PartialCopiesKeepUpdateStateAndComponents) {
  SystemInfo target;
  target.devices.push_back(SystemDeviceInfo::MakeDefaultInfo(DeviceType::kVideo, 1, "0x1000", "Camera", "1.0"));
  target.update_state = kUpdating;
  SystemInfo source;
  source.type = ConferenceDeviceType::kCaldor;
  source.package_version = "1.2.0";
  source.uuid = "0xabcd";
  source.serial_number = "SN";
  source.host_link = 1;
  source.connection_state = kConnected;
  source.update_state = kUpdateFailed;

  // Copies each top-level field set on source but keeps the target's update_state and its device
  // list.
  target.CopyWithoutAllDeviceInfoAndUpdateState(source);
  EXPECT_EQ(target.type, ConferenceDeviceType::kCaldor);
  EXPECT_EQ(target.package_version, "1.2.0");
  EXPECT_EQ(target.uuid, "0xabcd");
  EXPECT_EQ(target.serial_number, "SN");
  EXPECT_EQ(target.host_link, 1);
  EXPECT_EQ(target.connection_state, kConnected);
  EXPECT_EQ(target.update_state, kUpdating);
  ASSERT_EQ(target.devices.size(), 1u);

  SystemDeviceInfo component = target.devices[0];
  component.update_state = kUpdateAvailable;
  SystemDeviceInfo incoming = SystemDeviceInfo::MakeDefaultInfo(DeviceType::kVideo, 2, "0x2000", "Cam", "2.0");
  incoming.connection_state = kDisconnected;
  incoming.update_state = kUpdateFailed;
  // Takes pid, version and connection state from incoming but keeps the component's own
  // update_state.
  component.CopyInfoWithoutUpdateState(incoming);
  EXPECT_EQ(component.pid, 2);
  EXPECT_EQ(component.version, "2.0");
  EXPECT_EQ(component.connection_state, kDisconnected);
  EXPECT_EQ(component.update_state, kUpdateAvailable);
}

}  // namespace
}  // namespace device
