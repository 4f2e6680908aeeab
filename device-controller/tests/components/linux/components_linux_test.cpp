#include <gtest/gtest.h>

#include "common/utils.h"
#include "common/virtual_clock.h"
#include "platform/platform_utils.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/camera_model.h"
#include "sim/models/table_hub_model.h"
#include "error_lines.h"
#include "umockdev_bus.h"
#include "usb_devices/audio_device.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/tablehub_device.h"
#include "usb_devices/video_device.h"
#include "usb_devices/videoble_device.h"

namespace device::testing {
namespace {

// The components over the Linux backend: the video driver's query, usbfs bulk
// transfers and hidraw, all answered by the device models of the simulated
// bus inside a umockdev testbed.
class ComponentsOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUsbBackend(bus_.Backend());
    root_ = bus_.AddRootHub(3);
  }
  void TearDown() override {
    // Closed or destroyed components hold no device file.
    EXPECT_EQ(bus_.OpenFiles(), std::vector<std::string>{});
    platform::SetUsbBackend(nullptr);
  }

  DeviceInfo Plug(uint16_t product_id, std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout = {},
                  uint32_t port = 1) {
    node_ = bus_.Plug(root_, port, {kVexaVendorId, product_id, "Caldor", 0}, std::move(model), layout);
    platform::UsbEntry entry;
    EXPECT_EQ(bus_.Backend()->Registry().FindDevice(kVexaVendorId, product_id, 0x03000000 | port << 20, &entry),
              platform::Presence::kPresent);
    DeviceInfo info;
    EXPECT_TRUE(platform::utils::EntryToDeviceInfo(entry, &info)) << "device not attached";
    return info;
  }

  // Retries and time-outs of the components run in virtual time.
  ScopedClock clock_{std::make_shared<VirtualClock>()};
  UmockdevBus bus_;
  std::string root_;
  std::string node_;  // the device plugged last
};

TEST_F(ComponentsOnLinuxTest, CameraVersionThroughTheVideoQuery) {
  auto camera = std::make_shared<sim::CameraModel>();
  camera->SetVideoVersion(2, 3, 266);
  VideoDevice video(Plug(kCameraPid, camera));
  ASSERT_EQ(video.OpenDevice(), 0);
  std::string version;
  ASSERT_EQ(video.GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "2.3.266");
  EXPECT_TRUE(camera->Violations().empty());
}

// A kernel driver bound to the pipes' interface is detached for the
// component and given back when it closes.
TEST_F(ComponentsOnLinuxTest, TableHubVersionOverTheBulkPipes) {
  auto model = std::make_shared<sim::TableHubModel>();
  model->SetVersion("1.2.345");
  NodeLayout layout;
  layout.drivers = {{1, "usbserial_generic"}};
  TableHubDevice hub(Plug(kTableHubPid, model, layout));
  ASSERT_EQ(hub.OpenDevice(), 0);
  std::string version;
  ASSERT_EQ(hub.GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "1.2.345");
  hub.CloseDevice();
  EXPECT_EQ(bus_.DetachedInterfaces(node_), std::vector<uint8_t>{1});
  EXPECT_EQ(bus_.ReattachedInterfaces(node_), std::vector<uint8_t>{1});
  EXPECT_TRUE(model->Violations().empty());
}

TEST_F(ComponentsOnLinuxTest, AudioHubConfigurationOverHidraw) {
  auto model = std::make_shared<sim::AudioHubModel>();
  AudioDevice audio(Plug(kAudioHubPid, model));
  ASSERT_EQ(audio.OpenDevice(), 0);
  std::vector<uint8_t> bytes(Configuration::kSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
  const Configuration written = *Configuration::Unpack(bytes);
  ASSERT_EQ(audio.SetDeviceConfig(written), 0);
  Configuration read;
  ASSERT_EQ(audio.GetDeviceConfig(&read), 0);
  EXPECT_EQ(read, written);
  EXPECT_TRUE(model->Violations().empty());
}

// The camera's three components reach one VideoControl interface, through the
// video driver or, on a host without it, by claiming the interface.
class CameraRoutesTest : public ComponentsOnLinuxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CameraRoutesTest, ComponentsOpenAndCloseInAnyOrderAnyNumberOfTimes) {
  auto camera = std::make_shared<sim::CameraModel>();
  camera->SetVideoVersion(2, 3, 266);
  NodeLayout layout;
  layout.without_video_driver = !GetParam();
  DeviceInfo const info = Plug(kCameraPid, camera, layout);
  VideoDevice video(info);
  EepromDevice eeprom(info);
  VideoBleDevice ble(info);
  std::string version;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(video.OpenDevice(), 0);
    ASSERT_EQ(eeprom.OpenDevice(), 0);
    EXPECT_EQ(video.GetDeviceVersion(&version), 0);
    EXPECT_EQ(version, "2.3.266");
    video.CloseDevice();
    // The claim the three share lasts while any of them is open.
    if (!GetParam()) {
      EXPECT_EQ(bus_.ClaimedInterfaces(node_), std::vector<uint8_t>{sim::CameraModel::kControlInterface});
    }
    ASSERT_EQ(ble.OpenDevice(), 0);
    EXPECT_EQ(eeprom.GetDeviceVersion(&version), 0);
    eeprom.CloseDevice();
    EXPECT_EQ(ble.GetDeviceVersion(&version), 0);
    ble.CloseDevice();
    // Closed components hold no claim and no file: other programs can have
    // the camera.
    EXPECT_TRUE(bus_.ClaimedInterfaces(node_).empty());
    EXPECT_EQ(bus_.OpenFiles(node_), std::vector<std::string>{});
  }
  EXPECT_TRUE(bus_.DetachedInterfaces(node_).empty());
  EXPECT_TRUE(camera->Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(VideoDriverBoundOrNot, CameraRoutesTest, ::testing::Bool());

TEST_F(ComponentsOnLinuxTest, RequestsGoToTheCaptureNodeNotTheMetadataNode) {
  auto camera = std::make_shared<sim::CameraModel>();
  camera->SetVideoVersion(2, 3, 266);
  // video9 captures, video10 holds metadata: as text, video10 comes first.
  NodeLayout layout;
  layout.video_number = 9;
  VideoDevice video(Plug(kCameraPid, camera, layout));
  ASSERT_EQ(video.OpenDevice(), 0);
  std::string version;
  EXPECT_EQ(video.GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "2.3.266");
}

TEST_F(ComponentsOnLinuxTest, ABoundVideoDriverWithoutAUsableCaptureNodeIsLeftAlone) {
  uint32_t port = 1;
  for (bool metadata_node_missing : {false, true}) {
    SCOPED_TRACE(metadata_node_missing ? "both nodes missing" : "capture node missing");
    NodeLayout layout;
    layout.video_number = metadata_node_missing ? 19 : 9;
    layout.capture_node_missing = true;
    layout.metadata_node_missing = metadata_node_missing;
    ErrorLines errors;
    VideoDevice video(Plug(kCameraPid, std::make_shared<sim::CameraModel>(), layout, port++));
    EXPECT_EQ(video.OpenDevice(), 10003);
    EXPECT_TRUE(bus_.DetachedInterfaces(node_).empty());
    EXPECT_TRUE(bus_.ClaimedInterfaces(node_).empty());
    // The metadata node, opened and found not to capture, is closed again.
    EXPECT_EQ(bus_.OpenFiles(node_), std::vector<std::string>{});
    auto const lines = errors.Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string const capture_node = "/dev/video" + std::to_string(layout.video_number);
    EXPECT_NE(lines[0].find(capture_node), std::string::npos) << lines[0];
  }
}

// Components open while their devices leave let go of every file when they
// close.
TEST_F(ComponentsOnLinuxTest, ComponentsOfDevicesThatLeftCloseTheirFiles) {
  auto camera = std::make_shared<sim::CameraModel>();
  NodeLayout without_driver;
  without_driver.without_video_driver = true;
  VideoDevice video(Plug(kCameraPid, camera, without_driver, 1));
  std::string const camera_node = node_;
  AudioDevice audio(Plug(kAudioHubPid, std::make_shared<sim::AudioHubModel>(), {}, 2));
  std::string const audio_node = node_;
  TableHubDevice hub(Plug(kTableHubPid, std::make_shared<sim::TableHubModel>(), {}, 3));
  ASSERT_EQ(video.OpenDevice(), 0);
  ASSERT_EQ(audio.OpenDevice(), 0);
  ASSERT_EQ(hub.OpenDevice(), 0);
  EXPECT_FALSE(bus_.OpenFiles().empty());
  for (auto const& node : {camera_node, audio_node, node_}) bus_.Unplug(node);
  video.CloseDevice();
  audio.CloseDevice();
  hub.CloseDevice();
  EXPECT_EQ(bus_.OpenFiles(), std::vector<std::string>{});
}

TEST_F(ComponentsOnLinuxTest, TheHubIsReachedThroughTheNodeOfItsLowestHidInterface) {
  // Interface 0 carries the hub; interface 1's node answers nothing.
  std::vector<int> const cases[] = {{9, 10}, {12, 11}};
  uint32_t port = 1;
  for (auto const& numbers : cases) {
    SCOPED_TRACE(::testing::PrintToString(numbers));
    auto model = std::make_shared<sim::AudioHubModel>();
    NodeLayout layout;
    layout.hidraw_numbers = numbers;
    AudioDevice audio(Plug(kAudioHubPid, model, layout, port++));
    ASSERT_EQ(audio.OpenDevice(), 0);
    Configuration read;
    EXPECT_EQ(audio.GetDeviceConfig(&read), 0);
    EXPECT_TRUE(model->Violations().empty());
  }
}

TEST_F(ComponentsOnLinuxTest, TvHubSerialIsReadWithReportIdZero) {
  auto model = std::make_shared<sim::AudioHubModel>();
  std::string const text = "VX1234567890ABCD";
  model->SetTvHubSerial({text.begin(), text.end()});
  AudioDevice audio(Plug(kAudioHubPid, model));
  ASSERT_EQ(audio.OpenDevice(), 0);
  std::string serial;
  ASSERT_EQ(audio.GetSerialNumber(DeviceType::kAudio, &serial), 0);
  EXPECT_EQ(serial, text);
  std::vector<uint8_t> request(128, 0);
  std::copy_n(std::begin({0x28, 0x85, 0x08, 0xAA, 0x10}), 5, request.begin());
  EXPECT_EQ(model->OutputReports(), std::vector<std::vector<uint8_t>>{request});
  EXPECT_TRUE(model->Violations().empty());
}

}  // namespace
}  // namespace device::testing
