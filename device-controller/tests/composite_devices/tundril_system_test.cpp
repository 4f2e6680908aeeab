/*
 * Exercises TundrilSystem, the composite made of a camera behind a camera hub, against the
 * simulated bus and camera model. SetUp plugs the hub with the camera below it, sets the camera's
 * video, BLE and EEPROM versions and its brand byte, builds the product and binds its update
 * callbacks to vectors; on_progress_ lets a test act from inside a running update. Tests write
 * version.txt and images into the package folder and script the model to fail or report new
 * versions. They then check return codes, EEPROM bytes, bus transfers, callbacks and logged lines,
 * while the virtual clock runs each wait at once and records it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/utils.h"
#include "common/vexa_error.h"
#include "composite_devices/tundril_system.h"
#include "product_fixture.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/video_device.h"
#include "usb_devices/videoble_device.h"

namespace device::testing {
namespace {

using sim::CameraModel;
using std::chrono::seconds;

// Eighty bytes whose first six carry the mark the video check looks for; an image with a different
// mark is refused with 10033 below.
std::vector<uint8_t> VideoImage() {
  std::vector<uint8_t> image = {'A', 'I', 'T', '8', '4', '2'};
  image.resize(80, 0x33);
  return image;
}

class TundrilSystemTest : public ProductTest {
 protected:
  void SetUp() override {
    // Camera hub on root port 2, camera on its port 1. Only camera_node_ among the fixture's nodes
    // is set, so Children would see the camera alone.
    camera_hub_ = bus_->Plug(root_, 2, {kVexaVendorId, kCameraHubPids[0], "Camera Hub", 0});
    camera_node_ = PlugCamera(camera_hub_, 1);
    camera_->SetVideoVersion(1, 0, 0);
    camera_->SetBleVersion(1, 5);
    camera_->SetEepromVersion(1, 2);
    camera_->WriteEeprom(0x0121, {0xAA});  // sold under the second brand
    // InitDevices takes the hub's uuid as the system's identifier, along with both devices' info.
    product_ = std::make_shared<TundrilSystem>();
    product_->InitDevices(bus_->InfoOf(camera_hub_).uuid,
                          {bus_->InfoOf(camera_hub_), bus_->InfoOf(camera_node_)});
    // Each update reads its targets from this version.txt and its images from this folder.
    product_->SetImageProviderPaths(package_.string(), VersionFile());
    product_->BindCompFirmwareUpdateDidStart(
        [this](std::string const& uuid, std::string const& current, std::string const& target) {
          starts_.push_back({uuid, current, target});
        });
    product_->BindCompFirmwareUpdateDidFinish(
        [this](std::string const& uuid, int code) { finishes_.push_back({uuid, code}); });
    // Each report is stored before on_progress_ runs, so inside the hook progress_.size() already
    // counts the current report.
    product_->BindCompFirmwareUpdateDidProgress([this](CompFirmwareUpdateState const& state) {
      progress_.push_back(state);
      if (on_progress_) on_progress_(state);
    });
  }

  std::string CameraUuid() const { return bus_->InfoOf(camera_node_).uuid; }

  std::string camera_hub_;
  std::shared_ptr<TundrilSystem> product_;
  std::vector<std::array<std::string, 3>> starts_;
  std::vector<std::pair<std::string, int>> finishes_;
  std::vector<CompFirmwareUpdateState> progress_;
  std::function<void(CompFirmwareUpdateState const&)> on_progress_;
};

TEST_F(TundrilSystemTest, TheCameraGivesThreeComponentsWithItsIdentifier) {
  // The system's identifier is the hub's, while each of the three components carries the camera's.
  EXPECT_EQ(product_->GetUUID(), bus_->InfoOf(camera_hub_).uuid);
  EXPECT_EQ(Kinds(product_->GetDevices()),
            (std::vector{DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kVideoBle}));
  for (auto const& component : product_->GetDevices()) EXPECT_EQ(component->GetDeviceInfo().uuid, CameraUuid());
  // Once the system is populated, both adds refuse the camera; an empty system takes it and makes
  // all three components.
  EXPECT_FALSE(product_->AddVideoDevices(bus_->InfoOf(camera_node_)));
  EXPECT_FALSE(product_->AddAudioDevices(bus_->InfoOf(camera_node_)));

  auto empty = std::make_shared<TundrilSystem>();
  EXPECT_TRUE(empty->AddVideoDevices(bus_->InfoOf(camera_node_)));
  EXPECT_EQ(empty->GetDeviceCount(), 3u);
}

TEST_F(TundrilSystemTest, DescriptionReadsTheThreeVersions) {
  SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), 0);
  EXPECT_EQ(info.type, ConferenceDeviceType::kCaldorCamera);
  EXPECT_EQ(info.uuid, product_->GetUUID());
  // package_version comes from the video function's version, while the EEPROM and BLE entries show
  // two parts each.
  EXPECT_EQ(info.package_version, "1.0.0");
  EXPECT_EQ(info.connection_state, kConnected);
  ASSERT_EQ(Kinds(info.devices), (std::vector{DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kVideoBle}));
  EXPECT_EQ(info.devices[1].version, "1.2");
  EXPECT_EQ(info.devices[2].version, "1.5");
  EXPECT_EQ(info.devices[0].name, "");
  EXPECT_EQ(info.devices[2].pid, kCameraPid);

  // With the camera gone, the call fails with 10003 and leaves info as it was; a system with no
  // devices answers 10006.
  bus_->Unplug(camera_node_);
  info.uuid = "untouched";
  EXPECT_EQ(product_->GetSystemInfo(&info), 10003);
  EXPECT_EQ(info.uuid, "untouched");
  EXPECT_EQ(std::make_shared<TundrilSystem>()->GetSystemInfo(&info), 10006);
}

TEST_F(TundrilSystemTest, PackageOffersTheCameraVersions) {
  WriteFile("version.txt", "video:1.2.3\nvideoble:1.0.9\neeprom:1.4\nrelease_date:20260201\n");
  AvailSystemFirmwareInfo info;
  info.release_note_url = "kept";
  // An empty path is refused with 10018.
  EXPECT_EQ(product_->GetAvailSystemFirmwareInfo("", &info), 10018);
  ASSERT_EQ(product_->GetAvailSystemFirmwareInfo(VersionFile(), &info), 0);
  EXPECT_EQ(info.type, ConferenceDeviceType::kCaldorCamera);
  EXPECT_EQ(info.package_version, "1.2.3");
  EXPECT_EQ(info.release_date, "20260201");
  // Fields the package does not give, such as release_note_url, are left as they were.
  EXPECT_EQ(info.release_note_url, "kept");
  // The BLE entry 1.0.9 is reported as 1.9, the two-part form the camera's BLE version takes (1.5
  // above).
  EXPECT_EQ(info.versions, (std::map<DeviceType, std::string>{
                               {DeviceType::kVideo, "1.2.3"}, {DeviceType::kEeprom, "1.4"}, {DeviceType::kVideoBle, "1.9"}}));
}

TEST_F(TundrilSystemTest, WhatACameraAloneDoesNotHave) {
  SystemInfo a, b, c;
  Configuration config;
  uint64_t time = 0;
  uint8_t status = 0;
  std::string text;
  bool missing = false;
  // These are the codes callers get for calls a camera alone cannot serve: 30001 for the diff,
  // 30003 for configuration and update time, and 20000 for the snapshot.
  EXPECT_EQ(product_->SnapshotDiff(&a, &b, &c), 30001);
  EXPECT_EQ(product_->GetDeviceConfig(&config), 30003);
  EXPECT_EQ(product_->SetDeviceConfig(config), 30003);
  EXPECT_EQ(product_->SetLastUpdateTime(5, status), 30003);
  EXPECT_EQ(product_->GetLastUpdateTime(time, status), 30003);
  EXPECT_EQ(product_->GetCurrentPackageVersion(&text), 30003);
  EXPECT_EQ(product_->SnapshotConfiguration(false, &config, &config, &missing), 20000);
}

TEST_F(TundrilSystemTest, AddressSerialAndBrandAreReadFromTheCamera) {
  // Six bytes at EEPROM 0x01A0 are formatted as the BLE address; asking the video component for it
  // gives 30000.
  camera_->WriteEeprom(0x01A0, {1, 2, 3, 4, 5, 6});
  std::string address;
  ASSERT_EQ(product_->GetBleAddress(DeviceType::kVideoBle, &address), 0);
  EXPECT_EQ(address, utils::FormatIpAddress({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(product_->GetBleAddress(DeviceType::kVideo, nullptr), 30000);

  // Four serial bytes at 0x000B are expected back formatted by FormatVideoSerialNumber.
  camera_->WriteEeprom(0x000B, {0x12, 0x34, 0x56, 0x78});
  std::string serial;
  ASSERT_EQ(product_->GetSerialNumber(DeviceType::kVideo, &serial), 0);
  std::string expected;
  utils::FormatVideoSerialNumber({0x12, 0x34, 0x56, 0x78}, &expected);
  EXPECT_EQ(serial, expected);

  bool brisemo = false;
  // SetUp set the brand byte at 0x0121 to 0xAA, which reads as brisemo; clearing the flag writes
  // 0xBB there.
  ASSERT_EQ(product_->DetectIsBrisemo(&brisemo), 0);
  EXPECT_TRUE(brisemo);
  ASSERT_EQ(product_->SetBrisemoInfo(false), 0);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xBB);

  // Once the camera is unplugged, each call fails with its own code, and a serial read logs the
  // open's failure at level 3. A system with no devices logs that none was found.
  bus_->Unplug(camera_node_);
  EXPECT_EQ(product_->DetectIsBrisemo(&brisemo), 10035);
  EXPECT_EQ(product_->SetBrisemoInfo(true), 10036);
  EXPECT_EQ(product_->GetSerialNumber(DeviceType::kVideo, &serial), 10003);
  EXPECT_TRUE(Logged("TundrilSystem::GetSerialNumber - failed to open device: 10003", 3));
  EXPECT_EQ(std::make_shared<TundrilSystem>()->GetSerialNumber(DeviceType::kVideo, &serial), 10006);
  EXPECT_TRUE(Logged("TundrilSystem::GetSerialNumber - device not found. ", 3));
}

TEST_F(TundrilSystemTest, VideoUpdateRestartsTheCameraAndChecksTheVersions) {
  // system_version names the package. It is the target in the start report and in progress, while
  // device_versions carries the video entry.
  WriteFile("version.txt", "system_version:7.0\nvideo:2.0.0\n");
  WriteFile("VIDEO.bin", VideoImage());
  // Makes the camera report 2.0.0 once it restarts after the burn, so the final check passes.
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
  // The EEPROM window left open is closed before the update.
  auto video = product_->FindDevice<VideoDevice>();
  ASSERT_EQ(video->OpenDevice(), 0);
  ASSERT_EQ(video->SetTdeMode(VideoDevice::kTdeModeOn), 0);
  video->CloseDevice();
  ASSERT_TRUE(camera_->TdeMode());

  ASSERT_EQ(product_->PerformUpdateSafe(), 0);
  // The update turned TDE mode off, restarted the camera once and left the brand byte as SetUp
  // wrote it.
  EXPECT_FALSE(camera_->TdeMode());
  EXPECT_EQ(camera_->Reboots(), 1);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xAA);
  EXPECT_EQ(starts_, (std::vector<std::array<std::string, 3>>{{product_->GetUUID(), "1.0.0", "7.0"}}));
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 0}}));
  EXPECT_FALSE(product_->IsUpdating());

  // With a single task, overall progress equals the device's. The first report is 0 with 60
  // seconds estimated, and the last is 100 with 0.
  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.front().device_progress, 0);
  EXPECT_EQ(progress_.front().seconds_left, 60);
  EXPECT_EQ(progress_.front().device_uuid, CameraUuid());
  EXPECT_EQ(progress_.front().device_versions, (std::map<std::string, std::string>{{CameraUuid(), "2.0.0"}}));
  EXPECT_EQ(progress_.front().package_version, "7.0");
  for (auto const& state : progress_) EXPECT_DOUBLE_EQ(state.overall_progress, state.device_progress);
  EXPECT_EQ(progress_.back().device_progress, 100);
  EXPECT_EQ(progress_.back().seconds_left, 0);

  SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), 0);
  // Afterwards, the package version reads the camera's new video version.
  EXPECT_EQ(info.package_version, "2.0.0");
}

TEST_F(TundrilSystemTest, AllThreeImagesShareTheProgress) {
  // All three functions are due, because the camera has 1.0.0, 1.5 and 1.2.
  WriteFile("version.txt", "video:2.0.0\nvideoble:2.0.6\neeprom:2.0\n");
  WriteFile("VIDEO.bin", VideoImage());
  std::vector<uint8_t> ble_image(48, 0x44);
  WriteFile("VIDEOBLE.bin", ble_image);
  // The EEPROM image writes over the brand byte; the camera keeps its brand.
  WriteFile("EEPROM.bin", std::string("S1050000AA55FB\nS104012100D9\nS9030000FC\n"));
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kBle, {2, 6, 0});
  std::vector<double> eeprom_start;
  // Only the EEPROM target reads 2.0, which picks out its reports. At 100, the model is given its
  // new version so that the final check succeeds.
  on_progress_ = [&](CompFirmwareUpdateState const& state) {
    ASSERT_FALSE(state.device_versions.empty()) << "a progress report names no version";
    if (state.device_versions.begin()->second != "2.0") return;
    if (state.device_progress == 0) eeprom_start.push_back(state.overall_progress);
    if (state.device_progress == 100) camera_->SetEepromVersion(2, 0);
  };

  ASSERT_EQ(product_->PerformUpdate(), 0);
  ASSERT_FALSE(progress_.empty()) << "no progress was reported";
  // Three tasks at 60 seconds each give 180.
  EXPECT_EQ(progress_.front().seconds_left, 180);
  ASSERT_EQ(eeprom_start.size(), 1u);
  // The EEPROM task runs third of three equal shares, so its 0 falls at 2 × 100 / 3 ≈ 66.67
  // overall.
  EXPECT_NEAR(eeprom_start[0], 200.0 / 3, 1e-9);
  EXPECT_NEAR(progress_.back().overall_progress, 100, 1e-9);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xAA);
  ASSERT_FALSE(finishes_.empty()) << "the update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 0);
}

// The EEPROM image carries a brand flag of its own at 0x0121, here the other
// brand's; the records after it let a write stop past that byte.
std::string EepromImageWithFlag(uint8_t flag) {
  return std::string("S1050000AA55FB\n") + (flag == 0xAA ? "S1040121AA2F\n" : "S1040121BB1E\n") +
         "S10502000102F5\nS9030000FC\n";
}

// The camera ends every update of its EEPROM with its own brand: after a
// write that stops past the flag's byte, and after the retry that succeeds.
TEST_F(TundrilSystemTest, TheCameraKeepsItsBrandThroughAnEepromWriteThatStopsPartWay) {
  WriteFile("version.txt", "eeprom:2.0\n");
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    if (state.device_progress == 100) camera_->SetEepromVersion(2, 0);
  };
  // Each brand takes a turn with an image carrying the other. The flag, the byte at 0x0200 and
  // version 1.2 are reset each time, so EEPROM is due again and each write's effect can be seen.
  for (uint8_t own : {EepromDevice::kBrisemoFlag, EepromDevice::kNotBrisemoFlag}) {
    uint8_t const other =
        own == EepromDevice::kBrisemoFlag ? EepromDevice::kNotBrisemoFlag : EepromDevice::kBrisemoFlag;
    camera_->WriteEeprom(0x0121, {own});
    camera_->WriteEeprom(0x0200, {0xFF, 0xFF});
    camera_->SetEepromVersion(1, 2);
    WriteFile("EEPROM.bin", EepromImageWithFlag(other));

    // Every attempt to write past 0x0121 fails, so the update ends with 10032 before the record at
    // 0x0200 is written.
    camera_->FailEepromWritesAfter(0x0121, EepromDevice::kWriteAttempts);
    EXPECT_EQ(product_->PerformUpdate(), 10032) << int(own);
    EXPECT_EQ(camera_->ReadEeprom(0x0200), 0xFF) << "the write did not stop past the flag";
    EXPECT_EQ(camera_->ReadEeprom(0x0121), own) << "after the write that stopped";

    // With no failure scripted, the retry writes 0x0200 and still leaves the camera's own flag.
    EXPECT_EQ(product_->PerformUpdate(), 0) << int(own);
    EXPECT_EQ(camera_->ReadEeprom(0x0200), 0x01);
    EXPECT_EQ(camera_->ReadEeprom(0x0121), own) << "after the retry";
  }
}

// A camera that does not answer when its flag is read before the update is
// written nothing, rather than the image's flag; one whose flag is neither
// brand's takes the image's.
TEST_F(TundrilSystemTest, ACameraThatDoesNotAnswerItsBrandIsWrittenNothing) {
  WriteFile("version.txt", "eeprom:2.0\n");
  WriteFile("EEPROM.bin", EepromImageWithFlag(EepromDevice::kNotBrisemoFlag));
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    if (state.device_progress == 100) camera_->SetEepromVersion(2, 0);
  };
  // Each read of the flag fails, for 1.5 s.
  camera_->FailRequests(platform::UvcRequest::kGetCur, CameraModel::kEepromUnit, 4, UvcDevice::kReadAttempts);
  // The flag cannot be read, so the update ends with 10009 and reports that code, leaving both the
  // flag and byte 0 untouched.
  EXPECT_EQ(product_->PerformUpdate(), 10009);
  ASSERT_FALSE(finishes_.empty()) << "the update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 10009);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xAA);
  EXPECT_EQ(camera_->ReadEeprom(0x0000), 0xFF) << "an image byte was written";

  // Reads succeed again: the image's bytes land, but the flag stays the camera's 0xAA.
  EXPECT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xAA);
  EXPECT_EQ(camera_->ReadEeprom(0x0000), 0xAA);

  // A flag that is neither brand's is replaced by the image's 0xBB. The version goes back to 1.2
  // so that EEPROM is due again.
  camera_->WriteEeprom(0x0121, {0xCC});
  camera_->SetEepromVersion(1, 2);
  EXPECT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xBB);
}

// The requests that set something on the camera: every write of an image,
// of an EEPROM byte or address, and the restart.
std::vector<sim::SimTransfer> CameraSets(sim::SimUsbBus const& bus) {
  std::vector<sim::SimTransfer> sets;
  for (auto const& transfer : bus.Transfers()) {
    // Only SetCur queries count; reads and other operations on the bus are left out.
    if (transfer.operation == sim::SimOperation::kUvcQuery && transfer.request == platform::UvcRequest::kSetCur) {
      sets.push_back(transfer);
    }
  }
  return sets;
}

std::vector<uint8_t> Bytes(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Every due image is read and checked whole before the first write: a package
// with one missing, empty or refused leaves the camera as it was, and the
// update ends with the code of that image's component, logged with its kind.
TEST_F(TundrilSystemTest, APackageWithADueImageMissingOrRefusedWritesNothing) {
  WriteFile("version.txt", "video:2.0.0\nvideoble:2.0.6\neeprom:2.0\n");
  struct Case {
    char const* what;
    char const* file;
    std::optional<std::vector<uint8_t>> image;  // none: the file is missing
    DeviceType type;
    int code;
  };
  Case const cases[] = {
      {"video image without its mark", "VIDEO.bin", Bytes("AIT843 and the rest"), DeviceType::kVideo, 10033},
      {"BLE image no longer than its header", "VIDEOBLE.bin", std::vector<uint8_t>(16, 0x44), DeviceType::kVideoBle,
       10033},
      {"BLE image missing", "VIDEOBLE.bin", std::nullopt, DeviceType::kVideoBle, 10017},
      {"EEPROM image without AA 55", "EEPROM.bin", Bytes("S1050000AA56FA\nS9030000FC\n"), DeviceType::kEeprom,
       10033},
      {"EEPROM image with a wrong checksum", "EEPROM.bin", Bytes("S1050000AA55FA\nS9030000FC\n"),
       DeviceType::kEeprom, 10031},
      {"EEPROM image without addresses 0 and 1", "EEPROM.bin", Bytes("S104000A01F0\nS9030000FC\n"),
       DeviceType::kEeprom, 10034},
      {"EEPROM image empty", "EEPROM.bin", std::vector<uint8_t>(), DeviceType::kEeprom, 10017},
  };
  // Each pass first writes all three valid images and then spoils one, so exactly one image is bad
  // per case. Transfers and finishes are cleared so the checks see only this pass.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("VIDEO.bin", VideoImage());
    WriteFile("VIDEOBLE.bin", std::vector<uint8_t>(48, 0x44));
    WriteFile("EEPROM.bin", EepromImageWithFlag(EepromDevice::kBrisemoFlag));
    if (c.image) {
      WriteFile(c.file, *c.image);
    } else {
      std::filesystem::remove(package_ / c.file);
    }
    bus_->ClearTransfers();
    finishes_.clear();
    EXPECT_EQ(product_->PerformUpdate(), c.code);
    EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), c.code}}));
    // No SetCur reached the camera, and the log names the refused image's type and code at level
    // 4.
    EXPECT_TRUE(CameraSets(*bus_).empty()) << "the camera was written to";
    EXPECT_TRUE(Logged("The firmware package's image of device type " + std::to_string(static_cast<int>(c.type)) +
                           " is refused before the update writes anything: " + vexa::error::toString(c.code),
                       4));
  }
  // Across all cases, no image was received, EEPROM byte 0 is still 0xFF and the camera never
  // restarted.
  EXPECT_TRUE(camera_->ReceivedImage().empty());
  EXPECT_EQ(camera_->ReadEeprom(0x0000), 0xFF);
  EXPECT_EQ(camera_->Reboots(), 0);
}

// The images are written as they were read and checked, whatever becomes of
// the package folder once the writes have begun.
TEST_F(TundrilSystemTest, TheUpdateWritesTheImagesItChecked) {
  WriteFile("version.txt", "video:2.0.0\nvideoble:2.0.6\neeprom:2.0\n");
  WriteFile("VIDEO.bin", VideoImage());
  std::vector<uint8_t> ble_image(48);
  for (size_t i = 0; i < ble_image.size(); ++i) ble_image[i] = static_cast<uint8_t>(i);
  WriteFile("VIDEOBLE.bin", ble_image);
  WriteFile("EEPROM.bin", std::string("S1050000AA55FB\nS10502000102F5\nS9030000FC\n"));
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kBle, {2, 6, 0});
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    // The run's first progress report; by then every image must already have been read and
    // checked.
    if (progress_.size() == 1) {
      // As the video image's write begins: two images gone, one replaced by
      // another valid one.
      std::filesystem::remove(package_ / "VIDEO.bin");
      std::filesystem::remove(package_ / "VIDEOBLE.bin");
      WriteFile("EEPROM.bin", std::string("S1050000AA55FB\nS1050200090AE5\nS9030000FC\n"));
    }
    if (!state.device_versions.empty() && state.device_versions.begin()->second == "2.0" &&
        state.device_progress == 100) {
      camera_->SetEepromVersion(2, 0);
    }
  };

  ASSERT_EQ(product_->PerformUpdate(), 0);
  // The BLE image goes out without its header, padded with zeros to one block.
  std::vector<uint8_t> sent(ble_image.begin() + VideoBleDevice::kImageHeaderLength, ble_image.end());
  sent.resize(VideoDevice::kAitBlockSize, 0);
  EXPECT_EQ(camera_->ReceivedImage(), sent);  // the last image sent, the BLE one
  // 0x0200 and 0x0201 hold the first EEPROM image's bytes, not the replacement's.
  EXPECT_EQ(camera_->ReadEeprom(0x0200), 0x01);
  EXPECT_EQ(camera_->ReadEeprom(0x0201), 0x02);
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 0}}));
}

TEST_F(TundrilSystemTest, UpdateEndsEarlyWhenNothingIsDueOrATaskFails) {
  // The package's video version equals the camera's, so nothing is due: the update returns 10025
  // and reports a finish but no start.
  WriteFile("version.txt", "video:1.0.0\n");
  EXPECT_EQ(product_->PerformUpdate(), 10025);
  ASSERT_EQ(finishes_.size(), 1u) << "the update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 10025);
  EXPECT_TRUE(starts_.empty());
  EXPECT_FALSE(product_->IsUpdating());

  // An empty video version is no task, whatever the camera has.
  WriteFile("version.txt", "video:\nvideoble:9.9.9\n");
  // LoadImageVersion reads the file, and GetUpdateTasks takes the given versions as targets.
  // Against the camera's 1.5, 9.9 is due, while the empty video target gives no task.
  ASSERT_EQ(product_->LoadImageVersion(), 0);
  CompositeDevice::UpdateTasks tasks;
  auto versions = std::make_shared<image_version>();
  versions->video_ble_version = "9.9";
  ASSERT_EQ(product_->GetUpdateTasks(versions, &tasks), 0);
  EXPECT_EQ(tasks, (CompositeDevice::UpdateTasks{
                       {DeviceType::kVideo, 0}, {DeviceType::kEeprom, 0}, {DeviceType::kVideoBle, 1}}));

  WriteFile("version.txt", "video:2.0.0\n");
  WriteFile("VIDEO.bin", VideoImage());
  // With the burn scripted by the model, the update ends with 10027 and the camera never restarts.
  camera_->ScriptBurn(2, true);
  EXPECT_EQ(product_->PerformUpdate(), 10027);
  // finishes_ still holds the first run's entry, hence two.
  ASSERT_EQ(finishes_.size(), 2u) << "the second update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 10027);
  EXPECT_EQ(camera_->Reboots(), 0);
}

// A camera whose functions cannot be asked for their versions is not up to
// date: asked, it answers the open's code, and an update ends with that code
// having written nothing.
TEST_F(TundrilSystemTest, ACameraThatCannotBeAskedIsNotTakenForUpToDate) {
  WriteFile("version.txt", "video:2.0.0\n");
  WriteFile("VIDEO.bin", VideoImage());
  // Opens of the camera fail for the next 1000 attempts.
  bus_->FailNext(camera_node_, sim::SimOperation::kOpen, 1000);
  bool needed = false;
  EXPECT_EQ(product_->CheckUpdate(&needed), 10003);
  // The update returns the open's 10003, reports its end but never its start, and sends no SetCur.
  EXPECT_EQ(product_->PerformUpdate(), 10003);
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 10003}}));
  EXPECT_TRUE(starts_.empty());
  EXPECT_TRUE(CameraSets(*bus_).empty()) << "the camera was written to";
}

TEST_F(TundrilSystemTest, SecondUpdateWhileOneRunsIsRefused) {
  WriteFile("version.txt", "video:2.0.0\n");
  WriteFile("VIDEO.bin", VideoImage());
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
  std::vector<int> nested;
  // Each progress report starts a nested update, which is refused with 10023 and reports no finish
  // of its own.
  on_progress_ = [&](CompFirmwareUpdateState const&) { nested.push_back(product_->PerformUpdate()); };
  ASSERT_EQ(product_->PerformUpdate(), 0);
  ASSERT_FALSE(nested.empty());
  EXPECT_TRUE(std::all_of(nested.begin(), nested.end(), [](int code) { return code == 10023; }));
  EXPECT_EQ(finishes_.size(), 1u);
}

TEST_F(TundrilSystemTest, CameraThatNeverReachesThePackageIsGivenUp) {
  WriteFile("version.txt", "video:2.0.0\n");
  WriteFile("VIDEO.bin", VideoImage());  // burns, but the camera keeps reporting 1.0.0
  EXPECT_EQ(product_->PerformUpdate(), 10037);
  ASSERT_FALSE(finishes_.empty()) << "the update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 10037);
  // The final check sleeps 5 seconds per poll until kFinalCheckLimit, so the number of 5-second
  // sleeps is the limit divided by 5 s; the virtual clock makes them instant.
  auto sleeps = clock_->Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Clock::Duration(seconds(5))),
            TundrilSystem::kFinalCheckLimit / seconds(5));
}

}  // namespace
}  // namespace device::testing
