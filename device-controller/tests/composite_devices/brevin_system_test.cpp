/*
 * Exercises the composite product that combines a camera and an audio hub on a simulated bus,
 * either as one USB device or as separate video and audio devices. InitDevices picks the
 * components from the device infos it is given, AddAudioDevices and AddVideoDevices add later
 * parts, and GetSystemInfo describes them all. The tests also cover address reads, the EEPROM flag
 * write and the update calls, which all return 30001 here.
 */
#include <gtest/gtest.h>

#include "common/utils.h"
#include "composite_devices/brevin_system.h"
#include "product_fixture.h"

namespace device::testing {
namespace {

// One USB device carrying both a camera and an audio part: UVC requests go to
// the camera model, HID reports to the audio hub model.
class CameraAndAudioModel : public sim::SimDeviceModel {
 public:
  // Takes shared models so the fixture can still set versions, replies and EEPROM contents on the
  // same objects.
  CameraAndAudioModel(std::shared_ptr<sim::CameraModel> camera, std::shared_ptr<sim::AudioHubModel> audio)
      : camera_(std::move(camera)), audio_(std::move(audio)) {}

  // Only the audio model learns of the host; the camera model is reached only through the
  // forwarded UVC and descriptor calls.
  void Attach(sim::SimModelHost* host) override { audio_->Attach(host); }
  void Detach() override { audio_->Detach(); }
  bool HasHid() const override { return true; }
  std::optional<std::size_t> MaxInputReportSize() const override { return audio_->MaxInputReportSize(); }
  platform::TransferStatus OnOutputReport(std::span<uint8_t const> report) override {
    return audio_->OnOutputReport(report);
  }
  platform::TransferStatus OnGetFeatureReport(std::vector<uint8_t>* report) override {
    return audio_->OnGetFeatureReport(report);
  }
  platform::TransferStatus OnGetInputReport(std::vector<uint8_t>* report) override {
    return audio_->OnGetInputReport(report);
  }
  std::optional<platform::UsbDescriptors> Descriptors() const override { return camera_->Descriptors(); }
  bool HasVideoNode() const override { return camera_->HasVideoNode(); }
  platform::TransferStatus OnUvcRequest(platform::UvcRequest request, uint8_t unit_id, uint8_t selector,
                                        std::vector<uint8_t>* data) override {
    return camera_->OnUvcRequest(request, unit_id, selector, data);
  }

 private:
  std::shared_ptr<sim::CameraModel> camera_;
  std::shared_ptr<sim::AudioHubModel> audio_;
};

// The order in which the product lists its components. The tests compare whole lists, so the order
// matters.
const std::vector<DeviceType> kAllKinds = {DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kAudio,
                                           DeviceType::kCodec, DeviceType::kAudioBle};

class BrevinSystemTest : public ProductTest {
 protected:
  void SetUp() override {
    // Video version 3.1.4 becomes the package version, and audio version 2.7.1 becomes the version
    // of the third listed component.
    camera_->SetVideoVersion(3, 1, 4);
    audio_->SetVersion(2, 7, 1);
    audio_->SetCodecReply({0x01, 0x00, 0x02, 0x03});
    audio_->SetAudioBleReply({0, 5, 0, 1, 4});
  }

  std::string PlugAllInOne() {
    return bus_->Plug(root_, 1, {kVexaVendorId, kBrevinPid, "Brevin", 0},
                      std::make_shared<CameraAndAudioModel>(camera_, audio_));
  }

  std::shared_ptr<BrevinSystem> product_ = std::make_shared<BrevinSystem>();
};

TEST_F(BrevinSystemTest, OneDeviceCarriesAllFiveComponents) {
  auto node = PlugAllInOne();
  ASSERT_EQ(product_->InitDevices("0x0100", {bus_->InfoOf(node)}), 0);
  EXPECT_TRUE(product_->IsAllInOne());
  EXPECT_EQ(product_->GetUUID(), "0x0100");
  EXPECT_EQ(Kinds(product_->GetDevices()), kAllKinds);
  for (auto const& component : product_->GetDevices()) {
    EXPECT_EQ(component->GetDeviceInfo().uuid, bus_->InfoOf(node).uuid);
  }

  SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), 0);
  EXPECT_EQ(info.type, ConferenceDeviceType::kBrevin);
  EXPECT_EQ(info.package_version, "3.1.4");
  ASSERT_EQ(Kinds(info.devices), kAllKinds);
  EXPECT_EQ(info.devices[0].name, "Brevin");
  EXPECT_EQ(info.devices[2].version, "2.7.1");
  EXPECT_EQ(info.devices[2].connection_state, kConnected);
}

TEST_F(BrevinSystemTest, SeparateVideoAndAudioDevices) {
  auto video = bus_->Plug(root_, 1, {kVexaVendorId, kBrevinVideoPid, "Brevin Video", 0}, camera_);
  auto audio = bus_->Plug(root_, 2, {kVexaVendorId, kBrevinAudioPid, "Brevin Audio", 0}, audio_);
  auto other = bus_->Plug(root_, 3, {kVexaVendorId, kTableHubPid, "Other", 0});
  // Vendor 0x1234 differs from the expected vendor, so this device is not taken even though its
  // product id matches.
  auto foreign = bus_->Plug(root_, 4, {0x1234, kBrevinPid, "Foreign", 0});
  // Of the three infos, only the video device yields components; the foreign and other devices are
  // logged as unknown.
  ASSERT_EQ(product_->InitDevices("0x0100", {bus_->InfoOf(video), bus_->InfoOf(foreign), bus_->InfoOf(other)}), 0);
  EXPECT_TRUE(Logged("Unknown device", 3));
  EXPECT_FALSE(product_->IsAllInOne());
  EXPECT_EQ(Kinds(product_->GetDevices()), (std::vector{DeviceType::kVideo, DeviceType::kEeprom}));

  // Without its audio part the product cannot describe itself.
  SystemInfo info;
  EXPECT_EQ(product_->GetSystemInfo(&info), 10006);
  EXPECT_TRUE(product_->AddAudioDevices(bus_->InfoOf(audio)));
  // A second add of the same audio device is refused. The video part is already present, so its
  // add is refused too.
  EXPECT_FALSE(product_->AddAudioDevices(bus_->InfoOf(audio)));
  EXPECT_FALSE(product_->AddVideoDevices(bus_->InfoOf(video)));
  EXPECT_EQ(Kinds(product_->GetDevices()), kAllKinds);
  ASSERT_EQ(product_->GetSystemInfo(&info), 0);
  EXPECT_EQ(info.devices[2].uuid, bus_->InfoOf(audio).uuid);

  // A part that does not open fails the description of separate devices.
  bus_->Unplug(audio);
  info.uuid = "untouched";
  // The failure comes back before info is written, so its uuid stays as set above.
  EXPECT_EQ(product_->GetSystemInfo(&info), 10003);
  EXPECT_EQ(info.uuid, "untouched");
}

TEST_F(BrevinSystemTest, AllInOneSkipsTheFunctionsThatDoNotOpen) {
  // A device of the all-in-one id whose audio part the host does not show.
  auto node = bus_->Plug(root_, 1, {kVexaVendorId, kBrevinPid, "Brevin", 0}, camera_);
  ASSERT_EQ(product_->InitDevices("0x0100", {bus_->InfoOf(node)}), 0);
  SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), 0);
  EXPECT_EQ(Kinds(info.devices), (std::vector{DeviceType::kVideo, DeviceType::kEeprom}));
  EXPECT_EQ(info.package_version, "3.1.4");
}

TEST_F(BrevinSystemTest, AddressesAndBrand) {
  auto node = PlugAllInOne();
  product_->InitDevices("0x0100", {bus_->InfoOf(node)});
  camera_->WriteEeprom(0x01A0, {1, 2, 3, 4, 5, 6});
  audio_->SetBleAddress(6, {0x16, 0x15, 0x14, 0x13, 0x12, 0x11});
  std::string address;
  ASSERT_EQ(product_->GetBleAddress(DeviceType::kVideo, &address), 0);
  // The six EEPROM bytes at 0x01A0 come back in stored order, while the audio hub's address comes
  // back with its bytes reversed.
  EXPECT_EQ(address, utils::FormatIpAddress({1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(product_->GetBleAddress(DeviceType::kAudio, &address), 0);
  EXPECT_EQ(address, utils::FormatIpAddress({0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));
  EXPECT_EQ(product_->GetBleAddress(DeviceType::kVideoBle, &address), 10006);
  EXPECT_EQ(product_->GetBleAddress(DeviceType::kAudio, nullptr), 30000);
  std::string serial;
  EXPECT_EQ(product_->GetSerialNumber(DeviceType::kVideo, &serial), 30003);

  ASSERT_EQ(product_->SetBrisemoInfo(true), 0);
  // Setting the flag writes 0xAA to EEPROM address 0x0121, and the detection afterwards reports it
  // set.
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xAA);
  bool brisemo = false;
  ASSERT_EQ(product_->DetectIsBrisemo(&brisemo), 0);
  EXPECT_TRUE(brisemo);
}

TEST_F(BrevinSystemTest, NoFirmwareUpdate) {
  auto node = PlugAllInOne();
  product_->InitDevices("0x0100", {bus_->InfoOf(node)});
  int finishes = 0;
  product_->BindCompFirmwareUpdateDidFinish([&](std::string const&, int) { ++finishes; });
  EXPECT_EQ(product_->PerformUpdate(), 30001);
  EXPECT_EQ(product_->PrepareForUpdate(), 30001);
  AvailSystemFirmwareInfo available;
  EXPECT_EQ(product_->GetAvailSystemFirmwareInfo(VersionFile(), &available), 30001);
  bool needed = true;
  EXPECT_EQ(product_->CheckUpdate(nullptr), 30000);
  WriteFile("version.txt", "video:9.0.0\n");
  product_->SetImageProviderVersionPath(VersionFile());
  EXPECT_EQ(product_->CheckUpdate(&needed), 30001);
  // CheckUpdate clears needed even though it returns an error, and no finish callback fires.
  EXPECT_FALSE(needed);
  EXPECT_EQ(finishes, 0);
}

}  // namespace
}  // namespace device::testing
