/*
 * Checks that CaldorSystem, run against the simulated room system from ProductTest, builds its
 * components from the bus, keeps the configuration record read through the audio hub in range, and
 * describes the system from the topology report plus the USB components. It also covers the stored
 * last update time, serial numbers and BLE addresses, the versions offered by a package's version
 * file, and the configuration snapshot. SetUp gives every test the same versions, topology, BLE
 * address and table hub serial. Most tests then build the product with MakeRoomSystem. Error codes
 * are compared as bare numbers.
 */
#include <gtest/gtest.h>

#include "common/utils.h"
#include "product_fixture.h"

namespace device::testing {
namespace {

using sim::SimOperation;

// Output reports that wrote the configuration record.
size_t ConfigurationWrites(sim::AudioHubModel const& hub) {
  size_t writes = 0;
  for (auto const& report : hub.OutputReports()) {
    // Reports of fewer than two bytes are skipped before indexing; a report counts when it starts
    // with 0x80 then 0x00.
    if (report.size() > 1 && report[0] == 0x80 && report[1] == 0x00) ++writes;
  }
  return writes;
}

// Each test starts from one fixed room; the values set here reappear in the expectations below.
class CaldorSystemTest : public ProductTest {
 protected:
  void SetUp() override {
    PlugRoomSystem();
    camera_->SetVideoVersion(1, 2, 3);
    camera_->SetEepromVersion(4, 5);
    camera_->SetBleVersion(6, 7);
    table_->SetVersion("1.4.100");
    TopologyReport topology;
    // In the description test these nodes give only the table hub, one mic pod and one mic pod hub
    // records, so the 0x00 entry adds none.
    topology.nodes = {{0x10, 1, 4, 100}, {0x21, 2, 0, 5}, {0x00}, {0x31, 3, 0, 1}};
    // Comma operator: three assignments, expected back as the package version "5.1.22".
    topology.package[0] = 5, topology.package[1] = 1, topology.package[2] = 22;
    // With these values the description test expects the audio and audio BLE records to read
    // "1.2.34" and "2.0.5".
    topology.tv_hub = 1234;
    topology.tv_hub_ble = 205;
    // A value of 1 is what adds the left speaker record seen in the description.
    topology.left_speaker = 1;
    topology.host_link = 1;
    SetTopology(topology);
    // The bytes are given in reverse of the order that the expected address is formatted from
    // (0x01 up to 0x06).
    audio_->SetBleAddress(6, {0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    audio_->SetTableHubSerial({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C});
  }

  // The expected serial is formatted from the twelve bytes stored in SetUp, with the last six
  // moved ahead of the first six.
  static std::string TableHubSerial() {
    std::string serial;
    utils::FormatTablehubSerialNumber({0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16},
                                      &serial);
    return serial;
  }
};

// Two cameras and a device with another vendor ID are offered, but only the first camera yields
// components; neither the foreign device nor the system hub yields any.
TEST_F(CaldorSystemTest, ComponentsAreBuiltFromTheMakersDevicesOnly) {
  auto second_camera = bus_->Plug(system_hub_, 4, {kVexaVendorId, kCameraPid, "Camera", 0});
  auto foreign = bus_->Plug(system_hub_, 5, {0x1234, kTableHubPid, "Other", 0});
  auto product = std::make_shared<CaldorSystem>();
  product->StopHidMonitor();
  std::vector<DeviceInfo> children = {bus_->InfoOf(camera_node_),  bus_->InfoOf(audio_node_),
                                      bus_->InfoOf(table_node_),   bus_->InfoOf(second_camera),
                                      bus_->InfoOf(foreign),       bus_->InfoOf(system_hub_)};
  EXPECT_EQ(product->InitDevices("0x0100", children), 0);
  EXPECT_EQ(product->GetUUID(), "0x0100");
  EXPECT_EQ(Kinds(product->GetDevices()),
            (std::vector{DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kVideoBle, DeviceType::kAudio,
                         DeviceType::kAudioBle, DeviceType::kTableHub}));
  std::string const camera_uuid = bus_->InfoOf(camera_node_).uuid;
  for (auto const& component : product->GetDevices()) {
    // Components whose type compares at or below kVideoBle must all carry the first camera's uuid.
    if (component->GetDeviceType() <= DeviceType::kVideoBle) {
      EXPECT_EQ(component->GetDeviceInfo().uuid, camera_uuid);
    }
  }

  // A camera added later joins only when no component has its identifier.
  EXPECT_FALSE(product->AddVideoDevices(bus_->InfoOf(camera_node_)));
  EXPECT_TRUE(product->AddVideoDevices(bus_->InfoOf(second_camera)));
  // The three components of the second camera join the six built by InitDevices: 6 + 3 = 9.
  EXPECT_EQ(product->GetDeviceCount(), 9u);
  // The audio hub is already a component, so it is refused like the first camera.
  EXPECT_FALSE(product->AddAudioDevices(bus_->InfoOf(audio_node_)));
}

// A camera count of 3 is replaced by 0, while a mic pod count of 100 stands, so the range checks
// differ per field.
TEST_F(CaldorSystemTest, InitDevicesRepairsAnAbnormalStoredRecord) {
  Configuration stored;
  stored.camera_count = 3;
  stored.mic_pod_count = 100;
  stored.last_update_time = 77;
  stored.last_update_status = kVexaUpdateSuccess;
  stored.reserved_17[3] = 0x42;
  SetStoredConfiguration(stored);
  MakeRoomSystem();
  Configuration repaired = StoredConfiguration();
  EXPECT_EQ(repaired.camera_count, 0);
  EXPECT_EQ(repaired.mic_pod_count, 100);
  // The rest of the record is kept.
  EXPECT_EQ(repaired.last_update_time, 77u);
  EXPECT_EQ(repaired.last_update_status, kVexaUpdateSuccess);
  EXPECT_EQ(repaired.reserved_17[3], 0x42);
  // The repair is written back through the audio hub exactly once.
  EXPECT_EQ(ConfigurationWrites(*audio_), 1u);

  MakeRoomSystem();
  EXPECT_EQ(ConfigurationWrites(*audio_), 1u);  // in range: not written again
}

TEST_F(CaldorSystemTest, InitDevicesWithoutAudioHubCannotReadTheRecord) {
  auto product = std::make_shared<CaldorSystem>();
  product->StopHidMonitor();
  // Without the audio hub the record cannot be read and 10004 comes back, yet the UUID is still
  // set and four components are built (the camera's three plus the table hub).
  EXPECT_EQ(product->InitDevices("0x0100", {bus_->InfoOf(camera_node_), bus_->InfoOf(table_node_)}), 10004);
  EXPECT_EQ(product->GetUUID(), "0x0100");
  EXPECT_EQ(product->GetDeviceCount(), 4u);
}

// The record order is table hub, topology nodes, audio hub, speaker, then the camera's three; the
// indexes below depend on it.
TEST_F(CaldorSystemTest, DescriptionCombinesTopologyCameraAndTvHub) {
  auto product = MakeRoomSystem();
  SystemInfo info;
  ASSERT_EQ(product->GetSystemInfo(&info), 0);
  EXPECT_EQ(info.type, ConferenceDeviceType::kCaldor);
  EXPECT_EQ(info.uuid, bus_->InfoOf(system_hub_).uuid);
  EXPECT_EQ(info.package_version, "5.1.22");
  EXPECT_EQ(info.serial_number, TableHubSerial());
  EXPECT_EQ(info.host_link, 1);
  EXPECT_EQ(info.connection_state, kConnected);
  EXPECT_EQ(info.update_state, kUpToDate);
  ASSERT_EQ(Kinds(info.devices),
            (std::vector{DeviceType::kTableHub, DeviceType::kMicPod, DeviceType::kMicPodHub, DeviceType::kAudio,
                         DeviceType::kAudioBle, DeviceType::kLeftSpeaker, DeviceType::kVideo, DeviceType::kEeprom,
                         DeviceType::kVideoBle}));
  EXPECT_EQ(info.devices[3].ble_address, utils::FormatIpAddress({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  EXPECT_EQ(info.devices[3].version, "1.2.34");
  EXPECT_EQ(info.devices[4].version, "2.0.5");

  auto const& video = info.devices[6];
  EXPECT_EQ(video.name, "Caldor Camera");
  EXPECT_EQ(video.uuid, bus_->InfoOf(camera_node_).uuid);
  EXPECT_EQ(video.pid, kCameraPid);
  EXPECT_EQ(video.version, "1.2.3");
  auto const& eeprom = info.devices[7];
  EXPECT_EQ(eeprom.name, "Caldor Camera EEPROM");
  // The EEPROM and camera BLE records carry no PID or UUID of their own.
  EXPECT_EQ(eeprom.pid, 0);
  EXPECT_EQ(eeprom.uuid, "");
  EXPECT_EQ(eeprom.version, "4.5");
  EXPECT_EQ(info.devices[8].name, "Caldor Camera BLE");
  EXPECT_EQ(info.devices[8].uuid, "");
}

// An empty topology report makes GetSystemInfo return 10009, but the table hub and camera records
// are still filled from the USB devices.
TEST_F(CaldorSystemTest, UnreadableTopologyStillDescribesTheUsbDevices) {
  audio_->SetTopologyReport({});
  auto product = MakeRoomSystem();
  SystemInfo info;
  EXPECT_EQ(product->GetSystemInfo(&info), 10009);
  ASSERT_EQ(Kinds(info.devices), (std::vector{DeviceType::kTableHub, DeviceType::kVideo, DeviceType::kEeprom,
                                              DeviceType::kVideoBle}));
  EXPECT_EQ(info.devices[0].name, "Caldor Table Hub");
  EXPECT_EQ(info.devices[0].version, "1.4.100");
  EXPECT_EQ(info.devices[0].uuid, bus_->InfoOf(table_node_).uuid);
  EXPECT_EQ(info.serial_number, TableHubSerial());
  EXPECT_EQ(info.type, ConferenceDeviceType::kCaldor);
}

TEST_F(CaldorSystemTest, CameraThatDoesNotOpenIsLeftOutAndReported) {
  auto product = MakeRoomSystem();
  // One failed open of the camera leaves its three records out and makes the call return non-zero,
  // while the topology-based records stay.
  bus_->FailNext(camera_node_, SimOperation::kOpen, 1);
  SystemInfo info;
  int const result = product->GetSystemInfo(&info);
  EXPECT_NE(result, 0);
  EXPECT_EQ(Kinds(info.devices),
            (std::vector{DeviceType::kTableHub, DeviceType::kMicPod, DeviceType::kMicPodHub, DeviceType::kAudio,
                         DeviceType::kAudioBle, DeviceType::kLeftSpeaker}));
}

TEST_F(CaldorSystemTest, LastUpdateTimeIsKeptInTheStoredRecord) {
  Configuration stored;
  stored.mic_pod_count = 2;
  stored.reserved_17[6] = 0x42;
  SetStoredConfiguration(stored);
  auto product = MakeRoomSystem();
  // A time of 0 is rejected with 30002 and logged, and nothing is written.
  EXPECT_EQ(product->SetLastUpdateTime(0, kVexaUpdateSuccess), 30002);
  EXPECT_TRUE(Logged("GetLastUpdateTime - Invalid data 0", 1));
  EXPECT_EQ(ConfigurationWrites(*audio_), 0u);

  // The write keeps every other field of the stored record, including reserved bytes.
  ASSERT_EQ(product->SetLastUpdateTime(1'700'000'123, kVexaUpdateSuccess), 0);
  Configuration written = StoredConfiguration();
  EXPECT_EQ(written.last_update_time, 1'700'000'123u);
  EXPECT_EQ(written.last_update_status, kVexaUpdateSuccess);
  EXPECT_EQ(written.mic_pod_count, 2);
  EXPECT_EQ(written.reserved_17[6], 0x42);

  uint64_t time = 0;
  uint8_t status = 0;
  ASSERT_EQ(product->GetLastUpdateTime(time, status), 0);
  EXPECT_EQ(time, 1'700'000'123u);
  EXPECT_EQ(status, kVexaUpdateSuccess);
}

TEST_F(CaldorSystemTest, ConfigurationNeedsTheAudioHub) {
  auto product = MakeRoomSystem();
  Configuration config;
  // A null output is rejected with 30000 before the audio hub is needed.
  EXPECT_EQ(product->GetDeviceConfig(nullptr), 30000);
  bool removed_audio = false;
  product->RemoveDevice(bus_->InfoOf(audio_node_).uuid, &removed_audio);
  EXPECT_TRUE(removed_audio);
  // Once the audio hub is removed, reading, writing and the last update time all fail with 10004.
  EXPECT_EQ(product->GetDeviceConfig(&config), 10004);
  EXPECT_EQ(product->SetDeviceConfig(config), 10004);
  uint64_t time = 0;
  uint8_t status = 0;
  EXPECT_EQ(product->GetLastUpdateTime(time, status), 10004);
  EXPECT_TRUE(Logged("GetLastUpdateTime - failed to get last update time: 10004", 1));
}

TEST_F(CaldorSystemTest, SerialNumbersAndAddressesAreReadThroughTheRightComponent) {
  auto product = MakeRoomSystem();
  std::string serial;
  ASSERT_EQ(product->GetSerialNumber(DeviceType::kTableHub, &serial), 0);
  EXPECT_EQ(serial, TableHubSerial());
  EXPECT_EQ(product->GetSerialNumber(DeviceType::kTableHub, nullptr), 30000);

  std::string address;
  ASSERT_EQ(product->GetBleAddress(DeviceType::kAudio, &address), 0);
  EXPECT_EQ(address, utils::FormatIpAddress({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  // Only the audio kind has a BLE address here; the table hub gives 10006.
  EXPECT_EQ(product->GetBleAddress(DeviceType::kTableHub, &address), 10006);

  bool flag = false;
  EXPECT_EQ(product->DetectIsBrisemo(&flag), 30001);
  EXPECT_EQ(product->SetBrisemoInfo(true), 30001);

  bool removed_audio = false;
  product->RemoveDevice(bus_->InfoOf(audio_node_).uuid, &removed_audio);
  // The table hub serial was given to the audio hub model in SetUp; once the audio hub is gone,
  // the read fails with 10006.
  EXPECT_EQ(product->GetSerialNumber(DeviceType::kTableHub, &serial), 10006);
  EXPECT_TRUE(Logged("CaldorSystem::GetSerialNumber - device not found. ", 3));
}

TEST_F(CaldorSystemTest, PackageOffersOneVersionPerWatchedKind) {
  // The package offers Mervane_ keys; the table hub, audio BLE (Mervane_Audio) and mic pod hub
  // (Mervane_Splitter) versions are checked below.
  WriteFile("version.txt",
            "Mervane_System_Version:3.0.1\nMervane_TableHub:3.0.100\nMervane_TVHub:3.1.0\nMervane_Audio:3.1.1\n"
            "Mervane_VideoBuild:3.2.0\nMervane_BLE:3.2.1\nMervane_Splitter:3.3.0\nMervane_Release_Date:2026-01-05\n");
  auto product = MakeRoomSystem();
  AvailSystemFirmwareInfo info;
  info.release_note_url = "kept";
  // An empty path gives 10018 and leaves the release note URL as the caller set it.
  EXPECT_EQ(product->GetAvailSystemFirmwareInfo("", &info), 10018);
  ASSERT_EQ(product->GetAvailSystemFirmwareInfo(VersionFile(), &info), 0);
  EXPECT_EQ(info.type, ConferenceDeviceType::kCaldor);
  EXPECT_EQ(info.uuid, product->GetUUID());
  EXPECT_EQ(info.package_version, "3.0.1");
  EXPECT_EQ(info.release_note_url, "kept");
  EXPECT_EQ(info.versions.size(), 7u);
  EXPECT_EQ(info.versions[DeviceType::kTableHub], "3.0.100");
  EXPECT_EQ(info.versions[DeviceType::kAudioBle], "3.1.1");
  EXPECT_EQ(info.versions[DeviceType::kMicPodHub], "3.3.0");
  // No MicPod line is in the file, yet the mic pod kind still gets an entry, and it is empty.
  ASSERT_EQ(info.versions.count(DeviceType::kMicPod), 1u);
  EXPECT_EQ(info.versions[DeviceType::kMicPod], "");
}

TEST_F(CaldorSystemTest, CurrentPackageVersionComesFromTheTopologyReport) {
  auto product = MakeRoomSystem();
  std::string version;
  ASSERT_EQ(product->GetCurrentPackageVersion(&version), 0);
  EXPECT_EQ(version, "5.1.22");
}

// The stored record expects two pods and one speaker, while one pod is attached, so a device is
// missing.
TEST_F(CaldorSystemTest, SnapshotCountsWhatIsAttachedAgainstTheStoredRecord) {
  Configuration stored;
  stored.mic_pod_count = 2;
  stored.speaker_count = 1;
  SetStoredConfiguration(stored);
  auto product = MakeRoomSystem();
  Configuration expected, actual;
  bool missing = true;
  ASSERT_EQ(product->SnapshotConfiguration(true, &expected, &actual, &missing), 0);
  EXPECT_TRUE(missing);  // two pods expected, one attached
  EXPECT_EQ(actual.mic_pod_count, 1);
  EXPECT_EQ(actual.mic_pod_hub_count, 1);
  EXPECT_EQ(actual.speaker_count, 1);
  EXPECT_EQ(actual.camera_count, 1);
  EXPECT_EQ(actual.table_hub_count, 1);
  EXPECT_EQ(actual.tv_hub_count, 1);
  // Counts of kinds that are attached are raised in the stored record (camera 0 to 1), but the
  // expected pod count of 2 is not lowered to the 1 found.
  Configuration raised = StoredConfiguration();
  EXPECT_EQ(raised.mic_pod_count, 2);
  EXPECT_EQ(raised.mic_pod_hub_count, 1);
  EXPECT_EQ(raised.camera_count, 1);
  EXPECT_EQ(raised.tv_hub_count, 1);
  EXPECT_EQ(expected, raised);

  // A camera unplugged since is missing, and its count stays expected.
  bus_->Unplug(camera_node_);
  bool removed_audio = false;
  product->RemoveDevice(product->GetComponentUUID(DeviceType::kVideo), &removed_audio);
  ASSERT_EQ(product->SnapshotConfiguration(true, &expected, &actual, &missing), 0);
  EXPECT_TRUE(missing);
  EXPECT_EQ(actual.camera_count, 0);
  EXPECT_EQ(StoredConfiguration().camera_count, 1);
}

}  // namespace
}  // namespace device::testing
